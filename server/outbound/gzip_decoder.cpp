#include "server/outbound/gzip_decoder.h"

#include <zlib.h>

#include <climits>

#include "core/util/assert.h"

namespace server::outbound {

struct GzipDecoder::State {
  z_stream z{};
  bool ready = false;        // inflateInit2 succeeded
  bool member_done = false;  // the last member ended and no byte of a next one was decoded
  bool any_member = false;
  // The last decode filled its output: inflate may hold more for the next
  // one even without input (the rest of a long match).
  bool output_pending = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  state_->ready = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->z);
}

void GzipDecoder::feed(std::span<const char> input) {
  ASSERT(needs_input());
  ASSERT(input.size() <= UINT_MAX);
  state_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  state_->z.avail_in = static_cast<uInt>(input.size());
}

bool GzipDecoder::needs_input() const { return state_->z.avail_in == 0 && !state_->output_pending; }

bool GzipDecoder::at_member_end() const { return state_->any_member && state_->member_done; }

std::expected<size_t, std::string> GzipDecoder::decode(std::span<char> out) {
  State& s = *state_;
  if (!s.ready) return std::unexpected(std::string("cannot start the gzip decoder"));
  if (out.empty()) return 0;
  s.z.next_out = reinterpret_cast<Bytef*>(out.data());
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
  while (s.z.avail_out > 0 && (s.z.avail_in > 0 || s.output_pending)) {
    if (s.member_done) {
      if (s.z.avail_in == 0) break;
      // Another member follows the last one.
      if (inflateReset(&s.z) != Z_OK) return std::unexpected(std::string("cannot restart the gzip decoder"));
      s.member_done = false;
    }
    const uInt out_before = s.z.avail_out;
    const uInt in_before = s.z.avail_in;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    s.output_pending = false;
    if (rc == Z_STREAM_END) {
      s.member_done = true;
      s.any_member = true;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(std::string("invalid gzip data: ") +
                             (s.z.msg != nullptr ? s.z.msg : "corrupt stream"));
    }
    if (s.z.avail_out == out_before && s.z.avail_in == in_before) break;  // no progress: needs input
  }
  s.output_pending = s.z.avail_out == 0 && !s.member_done;
  return out.size() - s.z.avail_out;
}

}  // namespace server::outbound
