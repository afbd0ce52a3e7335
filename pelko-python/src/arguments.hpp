// The one argument parser of the module: every function and method is
// METH_FASTCALL | METH_KEYWORDS (constructors get tuple + dict) and describes
// its parameters in a constexpr table; the parser places the arguments and
// reports count and keyword errors, the extractors below convert each slot.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include "core.hpp"
#include "py_ref.hpp"

namespace pelko::python {

/// Parameters of one callable, all positional-or-keyword; the first
/// `required` have no default.
template <std::size_t N>
struct Signature {
  const char* callable;  // as messages name it: "Formula.gt()", "parse_formula()"
  std::array<const char*, N> names;
  std::size_t required;
};

template <class... Names>
consteval Signature<sizeof...(Names)> signature(const char* callable, Names... names) {
  return {callable, {names...}, sizeof...(Names)};
}

template <std::size_t N>
consteval Signature<N> with_required(Signature<N> sig, std::size_t required) {
  sig.required = required;
  return sig;
}

namespace detail {

/// The table with the interned keyword objects of its callable.
struct Table {
  const char* callable;
  const char* const* names;
  PyObject** interned;  // filled on the first keyword call
  std::size_t count;
  std::size_t required;
};

bool place(const Table& table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** slots);
bool place(const Table& table, PyObject* args, PyObject* kwargs, PyObject** slots);

}  // namespace detail

/// The arguments of one call to the callable described by `Sig`: borrowed
/// references, null for an omitted optional parameter.
template <const auto& Sig>
class Arguments {
 public:
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Sig.names)>>;

  /// Vectorcall form. False with TypeError set on a count or keyword error.
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames == nullptr && static_cast<std::size_t>(nargs) == kCount) {
      // The common call: everything by position.
      for (std::size_t i = 0; i < kCount; ++i) slots_[i] = args[i];
      return true;
    }
    return detail::place(table(), args, nargs, kwnames, slots_.data());
  }
  /// tp_new form (args tuple, kwargs dict or null).
  bool parse(PyObject* args, PyObject* kwargs) {
    return detail::place(table(), args, kwargs, slots_.data());
  }

  PyObject* operator[](std::size_t i) const noexcept { return slots_[i]; }
  const char* name(std::size_t i) const noexcept { return Sig.names[i]; }

 private:
  static detail::Table table() noexcept {
    return {Sig.callable, Sig.names.data(), interned_.data(), kCount, Sig.required};
  }
  inline static std::array<PyObject*, kCount> interned_{};
  std::array<PyObject*, kCount> slots_{};
};

// ---------------------------------------------------------------------------
// Extractors: each returns nothing with an exception set when the argument
// cannot be converted; `param` names the argument in the message.

/// Raises TypeError "argument '{param}': '{type}' object is not an instance
/// of '{expected}'" ("'None' is not an instance of ..." for None).
void raise_not_instance(const char* param, PyObject* object, const char* expected) noexcept;

/// A str as UTF-8 (valid while the str lives). A str that cannot be encoded
/// (lone surrogates) raises the interpreter's UnicodeEncodeError.
std::optional<std::string_view> extract_utf8(PyObject* object, const char* param) noexcept;
/// A str as a name, added to the name table if absent: for a name that
/// something will keep (a formula leaf, a store key, a monitor's signal).
std::optional<core::OwnedName> extract_name(PyObject* object, const char* param);
/// Anything Python converts to a float. A TypeError of the conversion is
/// re-raised naming the argument; other errors (OverflowError of a huge int,
/// whatever a __float__ raises) pass through unchanged.
std::optional<double> extract_f64(PyObject* object, const char* param) noexcept;

/// The bare conversion, its exception as the interpreter raised it.
std::optional<double> to_f64(PyObject* object) noexcept;
/// If the pending exception is a TypeError, re-raises it as
/// "{context}: {message}" with the original as its cause.
void rename_type_error(const char* context) noexcept;

/// Seconds as a duration; ValueError with the conversion's message otherwise.
std::optional<core::Duration> to_duration(double seconds) noexcept;

}  // namespace pelko::python
