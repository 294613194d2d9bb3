// Force-included into the fuzz build only. The clang on the build machine
// (14) cannot instantiate the standard library's std::expected, which needs
// conditionally trivial special members; this stand-in provides the part of
// the interface the decoders use so that the very same sources can be
// built with libFuzzer. Where the library has the real one, this is empty.
#ifndef CORVIN_WIRE_FUZZ_EXPECTED_COMPAT_H_
#define CORVIN_WIRE_FUZZ_EXPECTED_COMPAT_H_

#include <version>

#if !defined(__cpp_lib_expected)

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : e_(std::move(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T>
struct __is_unexpected : false_type {};
template <class E>
struct __is_unexpected<unexpected<E>> : true_type {};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !__is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<T, U>)
  expected(U&& u) : v_(in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return *get_if<0>(&v_); }
  const T& operator*() const& { return *get_if<0>(&v_); }
  T&& operator*() && { return std::move(*get_if<0>(&v_)); }
  T* operator->() { return get_if<0>(&v_); }
  const T* operator->() const { return get_if<0>(&v_); }
  T& value() & { return has_value() ? **this : (abort(), **this); }
  const T& value() const& { return has_value() ? **this : (abort(), **this); }
  template <class U>
  T value_or(U&& u) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(u)); }

  E& error() & { return *get_if<1>(&v_); }
  const E& error() const& { return *get_if<1>(&v_); }
  E&& error() && { return std::move(*get_if<1>(&v_)); }

 private:
  variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {
    if (!has_value()) abort();
  }

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  optional<E> e_;
};

}  // namespace std

#endif  // !__cpp_lib_expected
#endif  // CORVIN_WIRE_FUZZ_EXPECTED_COMPAT_H_
