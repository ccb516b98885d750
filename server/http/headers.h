#pragma once

// Header fields of a request or a response, in the order they came or were
// added. Names are kept in lower case (HTTP/2 sends them so, and HTTP/1
// names are folded on arrival), so lookups compare names exactly after
// folding the asked name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field; the name is folded to lower case.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The first value of the field, or none. The view stays valid until the
  // headers change.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII lower case of `text`.
[[nodiscard]] std::string lower_ascii(std::string_view text);
// Whether two texts are equal when ASCII letters are folded.
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace server::http
