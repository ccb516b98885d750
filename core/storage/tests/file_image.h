#pragma once

// Builds database file images for tests: a header and pages with valid CRCs.

#include <cstring>
#include <memory>
#include <vector>

#include "core/storage/file_header.h"
#include "core/storage/page.h"

namespace core::storage::testing {

struct FileImage {
  FileHeader header;
  std::vector<std::unique_ptr<PageBuffer>> pages;

  // Appends an empty page of `kind` and returns it.
  PageBuffer& add_page(PageKind kind) {
    pages.push_back(std::make_unique<PageBuffer>());
    Page::init(*pages.back(), pages.size() - 1, kind);
    return *pages.back();
  }

  // The file bytes; the header counts the pages unless told otherwise.
  std::vector<uint8_t> bytes(std::optional<uint64_t> page_count = std::nullopt) const {
    FileHeader h = header;
    h.page_count = page_count.value_or(pages.size());
    std::vector<uint8_t> out(kHeaderSize + pages.size() * kPageSize);
    const auto block = FileHeader::write(h);
    std::memcpy(out.data(), block.data(), kHeaderSize);
    for (size_t i = 0; i < pages.size(); ++i) {
      PageBuffer p = *pages[i];
      Page::stamp(p, Page::page_seq(p));
      std::memcpy(out.data() + kHeaderSize + i * kPageSize, p.data(), kPageSize);
    }
    return out;
  }
};

}  // namespace core::storage::testing
