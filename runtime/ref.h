// A counted reference to a component object, for hosts and the library alike.
#pragma once

namespace bmc {

// A counted reference that releases itself.
template <class I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* adopted) : p_(adopted) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    I* old = p_;
    p_ = o.p_;
    o.p_ = old;
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  I** put() {  // for out-parameters: drops what was held
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  I* detach() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  I* p_ = nullptr;
};

}  // namespace bmc
