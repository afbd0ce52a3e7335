#!/usr/bin/env bash
# The Python test suite against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter itself is not instrumented, so
# the sanitizer runtimes are preloaded; CPython's own allocations at exit are
# not ours to judge, so leak checking is off for the suite (a dedicated check
# below runs with it on, for the monitors dropped on another thread).
#
# Usage: tools/test_python_sanitized.sh [python] (default python3; it needs
# pytest, hypothesis and the interpreter's development headers).
set -euo pipefail
cd "$(dirname "$0")/.."

python=${1:-python3}
# The interpreter itself, not a launcher script (pyenv's shims are bash
# scripts, which LeakSanitizer would judge, and whose failure then picks
# another interpreter).
python=$("$python" -c 'import sys; print(sys.executable)')
build=build/py-sanitize
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKO_SANITIZE=ON \
  -DPELKO_BUILD_PYTHON=ON -DPELKO_BUILD_TESTS=OFF -DPELKO_BUILD_EXAMPLES=OFF \
  -DPython_EXECUTABLE="$(command -v "$python")" "${launcher[@]}" >/dev/null
cmake --build "$build" --target pelko_python -j "$(nproc)"

# A package directory of its own: the sources' Python files and the
# sanitized module, ahead of any installed copy on the path.
pkg="$build/pkg/pelko_python"
rm -rf "$build/pkg"
mkdir -p "$pkg"
cp pelko-python/pelko_python/*.py pelko-python/pelko_python/*.pyi "$pkg"/
cp "$build"/pelko-python/pelko_python*.so "$pkg"/

runtimes="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
export PYTHONPATH="$PWD/$build/pkg"
export LD_PRELOAD="$runtimes"
export PYTHONMALLOC=malloc  # every Python allocation through the checked malloc
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1

where=$("$python" -c 'import pelko_python.pelko_python as m; print(m.__file__)')
case "$where" in
  "$PWD/$build/pkg/"*) ;;
  *) echo "the sanitized module was not the one imported: $where" >&2; exit 1 ;;
esac

# Bounded: the suite takes a few minutes under the sanitizers.
# The terminal test of `pelko watch` waits 10 s per line, a deadline set for
# an uninstrumented interpreter starting up; it runs in the plain suite.
timeout 1500 "$python" -m pytest -q -p no:cacheprovider pelko-python/tests \
  --deselect pelko-python/tests/test_cli.py::test_watch_under_a_terminal_and_ctrl_c

# Monitors and stores dropped on another thread than their creator's must be
# freed: LeakSanitizer reports any that are not. Only allocations made by
# the module count: allocation stacks are kept two frames deep (the
# allocator and its caller), and those whose caller is in the interpreter,
# CPython's own exit-time leaks, are suppressed.
supp="$build/lsan.supp"
printf 'leak:python3\nleak:libc.so\nleak:ld-linux\n' >"$supp"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:malloc_context_size=2 \
LSAN_OPTIONS="suppressions=$PWD/$supp:print_suppressions=0" \
  timeout 300 "$python" - <<'PY'
import gc
import threading

import pelko_python as pk

f = pk.Formula.always(0, 10, pk.Formula.and_(pk.Formula.gt("x", 0), pk.Formula.lt_var("y", "th")))
box = []


def build():
    for i in range(50):
        v = pk.Variables()
        v.set("th", 1.0)
        m = pk.Monitor(f, semantics="Rosi", variables=v)
        m.update_batch({"x": [(0.5, float(t)) for t in range(30)],
                        "y": [(0.5, float(t)) for t in range(30)],
                        f"unread-{i}": [(0.0, 0.0)]})
        box.append((m, v, m.get_variables()))


worker = threading.Thread(target=build)
worker.start()
worker.join()
box.clear()  # the last references go on the main thread
gc.collect()
print("dropped on the main thread")
PY
