#pragma once

// A holder of one counted reference to an object with AddRef and Release (a request record,
// a connection): the reference is dropped when the holder goes.

#include <utility>

template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes a reference of its own on the object.
  explicit Ref(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  // Takes over a reference the caller holds, such as the first one of a new object.
  static Ref Adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  ~Ref() { reset(); }
  Ref(const Ref& other) : Ref(other.object_) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  // Gives the reference up without dropping it: the caller holds it from now on.
  T* Detach() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};
