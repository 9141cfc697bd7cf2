// An automation string that frees itself, for hosts and the library alike.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "runtime/com.h"

namespace bmc {

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::string& text) : s_(AllocBstr(text)) {}
  ~Bstr() { SysFreeString(s_); }
  Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    if (this != &o) {
      SysFreeString(s_);
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;

  BSTR get() const { return s_; }
  BSTR* put() {  // for out-parameters: frees what was held
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  BSTR release() { return std::exchange(s_, nullptr); }  // the caller frees it
  std::optional<std::string> text() const { return NarrowFromBstr(s_); }

 private:
  BSTR s_ = nullptr;
};

}  // namespace bmc
