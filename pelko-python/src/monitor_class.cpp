#include "monitor_class.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "binding.hpp"
#include "formula.hpp"
#include "monitor.hpp"
#include "monitor_output.hpp"
#include "synchronizer.hpp"
#include "variables.hpp"

namespace pelko::python {

namespace {

using core::Algorithm;
using core::RobustnessInterval;
using core::Semantics;
using monitor::StlMonitor;
using synchronizer::SynchronizationStrategy;

/// One alternative per output domain; the core monitor knows its semantics.
using InnerMonitor =
    std::variant<StlMonitor<bool>, StlMonitor<double>, StlMonitor<RobustnessInterval>>;

struct MonitorState {
  InnerMonitor inner;
  // The options exactly as given.
  std::string semantics;
  std::string algorithm;
  std::string synchronization;
  // update() is called in tight loops with the same few str objects:
  // holding them keeps their addresses from being reused, so an identical
  // pointer means an identical name and the name table is not consulted.
  // The names are owned, so the steps made from them stay valid.
  struct CachedSignal {
    PyRef text;
    core::OwnedName name;
  };
  std::array<CachedSignal, 4> signals;
  std::size_t next_slot = 0;  // the entry replaced next, round robin
};

struct PyMonitor {
  PyObject ob_base;  // what PyObject_HEAD declares
  ThreadBinding binding;
  // Owned; freed with the object on whichever thread that happens.
  MonitorState* state;
};

PyMonitor* as_monitor(PyObject* self) noexcept { return reinterpret_cast<PyMonitor*>(self); }

// --- construction -------------------------------------------------------------

struct Config {
  const formula_definition::FormulaDefinition* formula;
  Semantics semantics;
  Algorithm algorithm;
  SynchronizationStrategy synchronization;
  core::Variables variables;
};

template <class T>
std::optional<InnerMonitor> build(const Config& config) {
  auto built = StlMonitor<T>::builder()
                   .formula(*config.formula)
                   .variables(config.variables)
                   .semantics(config.semantics)
                   .algorithm(config.algorithm)
                   .synchronization_strategy(config.synchronization)
                   .build();
  if (!built) {
    raise(PyExc_ValueError, built.error());
    return std::nullopt;
  }
  return InnerMonitor(std::in_place_type<StlMonitor<T>>, std::move(*built));
}

constexpr auto kNew = with_required(signature("Monitor.__new__()", "formula", "semantics",
                                              "algorithm", "synchronization", "variables"),
                                    1);

/// A str option, or its default when omitted.
std::optional<std::string_view> option(PyObject* given, const char* param,
                                       std::string_view fallback) noexcept {
  if (given == nullptr) return fallback;
  return extract_utf8(given, param);
}

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Arguments<kNew> a;
    if (!a.parse(args, kwargs)) return nullptr;
    const auto* formula = extract_formula(a[0], "formula");
    if (formula == nullptr) return nullptr;
    auto semantics = option(a[1], "semantics", "DelayedQuantitative");
    if (!semantics) return nullptr;
    auto algorithm = option(a[2], "algorithm", "Incremental");
    if (!algorithm) return nullptr;
    auto synchronization = option(a[3], "synchronization", "ZeroOrderHold");
    if (!synchronization) return nullptr;
    const core::Variables* shared = nullptr;
    if (a[4] != nullptr && a[4] != Py_None) {
      shared = extract_variables(a[4], "variables");
      if (shared == nullptr) return nullptr;
    }

    auto core_algorithm = core::algorithm_named(*algorithm);
    if (!core_algorithm) {
      raise(PyExc_ValueError, "Invalid algorithm. Use 'Incremental' or 'Naive'");
      return nullptr;
    }
    auto core_synchronization = synchronizer::strategy_named(*synchronization);
    if (!core_synchronization) {
      raise(PyExc_ValueError, "Invalid synchronization. Use 'ZeroOrderHold', 'Linear', or 'None'");
      return nullptr;
    }
    Config config{formula, Semantics::DelayedQuantitative, *core_algorithm, *core_synchronization,
                  shared != nullptr ? *shared : core::Variables()};
    auto core_semantics = core::semantics_named(*semantics);
    if (!core_semantics) {
      raise(PyExc_ValueError,
            "Invalid semantics. Use 'DelayedQualitative', 'EagerQualitative', "
            "'DelayedQuantitative', or 'Rosi'");
      return nullptr;
    }
    config.semantics = *core_semantics;

    std::optional<InnerMonitor> inner;
    switch (*core_semantics) {
      case Semantics::DelayedQualitative:
      case Semantics::EagerQualitative:
        inner = build<bool>(config);
        break;
      case Semantics::DelayedQuantitative:
        inner = build<double>(config);
        break;
      case Semantics::RobustnessInterval:
        inner = build<RobustnessInterval>(config);
        break;
    }
    if (!inner) return nullptr;

    auto state = std::make_unique<MonitorState>(
        MonitorState{std::move(*inner), std::string(*semantics), std::string(*algorithm),
                     std::string(*synchronization), {}, 0});
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_monitor(self)->binding = ThreadBinding::current();
    as_monitor(self)->state = state.release();
    return self;
  });
}

void dealloc(PyObject* self) {
  auto* m = as_monitor(self);
  // Freed on whatever thread drops the last reference: no thread can be
  // using the monitor any more, and everything it shares (the variable
  // store's handle count, the name table) is safe to release from any thread.
  delete m->state;
  free_object(self);
}

// --- updates ------------------------------------------------------------------

/// Raises ValueError(message) carrying the outputs computed before the
/// failure as `partial_output`, so a caller that catches it loses no verdict.
template <class T>
PyObject* raise_update_failure(monitor::MonitorFailure<T>&& failure) {
  PyRef partial = PyRef::steal(new_monitor_output(std::move(failure.partial)));
  if (!partial) return nullptr;
  PyRef message = to_py(failure.message);
  if (!message) return nullptr;
  PyRef error = PyRef::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
  if (!error) return nullptr;
  if (PyObject_SetAttrString(error.get(), "partial_output", partial.get()) < 0) return nullptr;
  PyErr_SetObject(PyExc_ValueError, error.get());
  return nullptr;
}

template <class T>
PyObject* finish(monitor::MonitorResult<T>&& result) {
  if (result) return new_monitor_output(std::move(*result));
  return raise_update_failure(std::move(result.error()));
}

constexpr auto kUpdate = signature("Monitor.update()", "signal", "value", "timestamp");

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<kUpdate> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    MonitorState& state = *as_monitor(self)->state;
    const MonitorState::CachedSignal* signal = nullptr;
    for (const auto& cached : state.signals) {
      if (cached.text.get() == a[0]) signal = &cached;
    }
    if (signal == nullptr) {
      auto name = extract_name(a[0], "signal");
      if (!name) return nullptr;
      auto& slot = state.signals[state.next_slot];
      state.next_slot = (state.next_slot + 1) % state.signals.size();
      slot = {PyRef::borrow(a[0]), std::move(*name)};
      signal = &slot;
    }
    auto value = extract_f64(a[1], "value");
    if (!value) return nullptr;
    auto seconds = extract_f64(a[2], "timestamp");
    if (!seconds) return nullptr;
    auto timestamp = to_duration(*seconds);
    if (!timestamp) return nullptr;
    const core::Step<double> step{signal->name, *value, *timestamp};
    return std::visit([&](auto& m) { return finish(m.process_step(step)); }, state.inner);
  });
}

constexpr auto kUpdateBatch = signature("Monitor.update_batch()", "steps");

/// Names the failing item of a batch in the conversion's TypeError; false.
bool rename_item_error(const char* field, Py_ssize_t index, core::Name signal) {
  const std::string context = "argument 'steps': " + std::string(field) + " of step " +
                              std::to_string(index) + " of signal '" + std::string(signal.view()) +
                              "'";
  rename_type_error(context.c_str());
  return false;
}

/// Appends the steps of one signal's list, keeping its name in `names` for
/// the call; false with an exception set.
bool collect_signal(PyObject* key, PyObject* list, std::vector<core::Step<double>>& out,
                    std::vector<core::OwnedName>& names) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'steps': signal name: '%s' object is not an instance of 'str'",
                 short_name(Py_TYPE(key)));
    return false;
  }
  auto owned = extract_name(key, "steps");
  if (!owned) return false;
  names.push_back(std::move(*owned));
  const core::Name name = names.back();
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'steps': steps of signal '%U': '%s' object is not an instance of "
                 "'list'",
                 key, short_name(Py_TYPE(list)));
    return false;
  }
  // Converting an item may run Python code (__float__) that changes the
  // list, so its length is read afresh and each item is held while in use.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (!PyTuple_Check(item.get())) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'steps': step %zd of signal '%U': '%s' object is not an "
                   "instance of 'tuple'",
                   i, key, short_name(Py_TYPE(item.get())));
      return false;
    }
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      PyErr_SetString(PyExc_ValueError, "Each step must be a tuple of (value, timestamp)");
      return false;
    }
    auto value = to_f64(PyTuple_GET_ITEM(item.get(), 0));
    if (!value) return rename_item_error("value", i, name);
    auto seconds = to_f64(PyTuple_GET_ITEM(item.get(), 1));
    if (!seconds) return rename_item_error("timestamp", i, name);
    auto timestamp = to_duration(*seconds);
    if (!timestamp) return false;
    out.push_back({name, *value, *timestamp});
  }
  return true;
}

PyObject* update_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<kUpdateBatch> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    if (!PyDict_Check(a[0])) {
      raise_not_instance("steps", a[0], "dict");
      return nullptr;
    }
    // A snapshot of the entries, holding every key and list: converting the
    // values may run Python code that changes the dict.
    PyRef entries = PyRef::steal(PyDict_Items(a[0]));
    if (!entries) return nullptr;
    std::vector<core::Step<double>> steps;
    std::vector<core::OwnedName> names;  // keeps the steps' names valid
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
      PyObject* entry = PyList_GET_ITEM(entries.get(), i);
      if (!collect_signal(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1), steps, names)) {
        return nullptr;
      }
    }
    if (steps.empty()) {
      raise(PyExc_ValueError, "update_batch requires at least one step");
      return nullptr;
    }
    return std::visit([&](auto& m) { return finish(m.update_batch(std::move(steps))); },
                      as_monitor(self)->state->inner);
  });
}

// --- getters ------------------------------------------------------------------

/// The getters share one shape: thread and borrow check, no arguments, then
/// `Read` the state.
template <const auto& Sig, auto Read>
PyObject* getter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return Read(*as_monitor(self)->state).release();
  });
}

/// Runs `f` on the core monitor whatever its domain.
template <class F>
decltype(auto) on_core(MonitorState& state, F&& f) {
  return std::visit(std::forward<F>(f), state.inner);
}

constexpr auto read_signal_identifiers = [](MonitorState& state) -> PyRef {
  const core::NameSet names = on_core(state, [](auto& m) { return m.signal_identifiers(); });
  PyRef set = PyRef::steal(PySet_New(nullptr));
  if (!set) return {};
  for (core::Name name : names) {
    PyRef text = to_py(name);
    if (!text || PySet_Add(set.get(), text.get()) < 0) return {};
  }
  return set;
};
constexpr auto read_variables = [](MonitorState& state) {
  return PyRef::steal(new_variables(
      on_core(state, [](auto& m) -> const core::Variables& { return m.variables(); })));
};
constexpr auto read_specification = [](MonitorState& state) {
  return to_py(on_core(state, [](auto& m) { return m.specification(); }));
};
constexpr auto read_temporal_depth = [](MonitorState& state) {
  return to_py(on_core(state, [](auto& m) { return m.temporal_depth(); }));
};
constexpr auto read_algorithm = [](MonitorState& state) { return to_py(state.algorithm); };
constexpr auto read_semantics = [](MonitorState& state) { return to_py(state.semantics); };
constexpr auto read_synchronization = [](MonitorState& state) {
  return to_py(state.synchronization);
};

constexpr auto kGetSignalIdentifiers = signature("Monitor.get_signal_identifiers()");
constexpr auto kGetVariables = signature("Monitor.get_variables()");
constexpr auto kGetSpecification = signature("Monitor.get_specification()");
constexpr auto kGetAlgorithm = signature("Monitor.get_algorithm()");
constexpr auto kGetSemantics = signature("Monitor.get_semantics()");
constexpr auto kGetSynchronizationStrategy = signature("Monitor.get_synchronization_strategy()");
constexpr auto kGetTemporalDepth = signature("Monitor.get_temporal_depth()");

PyObject* str(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    return to_py(on_core(*as_monitor(self)->state, [](auto& m) { return m.to_string(); }))
        .release();
  });
}

PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    const MonitorState& state = *as_monitor(self)->state;
    return to_py("Monitor(semantics='" + state.semantics + "', algorithm='" + state.algorithm +
                 "', synchronization='" + state.synchronization + "')")
        .release();
  });
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"update", method(update), kMethod, "update($self, signal, value, timestamp)\n--\n\n"},
    {"update_batch", method(update_batch), kMethod, "update_batch($self, steps)\n--\n\n"},
    {"get_signal_identifiers", method(getter<kGetSignalIdentifiers, read_signal_identifiers>),
     kMethod, "get_signal_identifiers($self)\n--\n\n"},
    {"get_variables", method(getter<kGetVariables, read_variables>), kMethod,
     "get_variables($self)\n--\n\n"},
    {"get_specification", method(getter<kGetSpecification, read_specification>), kMethod,
     "get_specification($self)\n--\n\n"},
    {"get_algorithm", method(getter<kGetAlgorithm, read_algorithm>), kMethod,
     "get_algorithm($self)\n--\n\n"},
    {"get_semantics", method(getter<kGetSemantics, read_semantics>), kMethod,
     "get_semantics($self)\n--\n\n"},
    {"get_synchronization_strategy",
     method(getter<kGetSynchronizationStrategy, read_synchronization>), kMethod,
     "get_synchronization_strategy($self)\n--\n\n"},
    {"get_temporal_depth", method(getter<kGetTemporalDepth, read_temporal_depth>), kMethod,
     "get_temporal_depth($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Monitor(formula, semantics=\"DelayedQuantitative\", algorithm=\"Incremental\", "
         "synchronization=\"ZeroOrderHold\", variables=None)\n--\n\n"
         "Monitors one formula over timestamped samples fed with update() or "
         "update_batch().")},
    {Py_tp_new, slot(create)},
    {Py_tp_dealloc, slot(dealloc)},
    {Py_tp_str, slot(str)},
    {Py_tp_repr, slot(repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyRef create_monitor_type() noexcept {
  PyType_Spec spec = {"pelko_python.pelko_python.Monitor", sizeof(PyMonitor), 0, kTypeFlags, slots};
  return new_type(spec);
}

}  // namespace pelko::python
