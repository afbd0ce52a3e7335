"""The module refuses sub-interpreters: its classes belong to the main one."""
import json
import os
import subprocess
import sys
import textwrap

import pelko_python as pk

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(pk.__file__)))

# Runs in a fresh process: imports the module in the main interpreter (or
# not), then tries it in a sub-interpreter through whichever private helper
# this Python has, and prints what happened as JSON.
SCRIPT = textwrap.dedent("""
    import json, os, sys, tempfile
    if sys.argv[1] == "main-first":
        import pelko_python
    out = os.path.join(tempfile.mkdtemp(), "result")
    code = (
        "import json\\n"
        "try:\\n"
        "    import pelko_python\\n"
        "    result = {'imported': True}\\n"
        "except ImportError as e:\\n"
        "    result = {'imported': False, 'error': str(e)}\\n"
        f"open({out!r}, 'w').write(json.dumps(result))\\n"
    )
    try:
        import _testcapi
        run = _testcapi.run_in_subinterp
    except (ImportError, AttributeError):
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            try:
                import _interpreters as interpreters
            except ImportError:
                print(json.dumps({"skip": "no way to start a sub-interpreter"}))
                sys.exit(0)
        def run(code):
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, code)
            finally:
                interpreters.destroy(interp)
    run(code)
    result = json.loads(open(out).read())
    # The main interpreter is unaffected.
    import pelko_python
    m = pelko_python.Monitor(pelko_python.Formula.gt("x", 0), semantics="DelayedQualitative")
    result["main_works"] = m.update("x", 1.0, 0.0).verdicts() == [(0.0, True)]
    print(json.dumps(result))
""")


def run_case(order):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [PACKAGE_ROOT] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    done = subprocess.run([sys.executable, "-c", SCRIPT, order], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_sub_interpreter_import_is_refused():
    import pytest

    for order in ["main-first", "sub-first"]:
        result = run_case(order)
        if "skip" in result:
            pytest.skip(result["skip"])
        assert result == {
            "imported": False,
            "error": "pelko_python cannot be imported in a sub-interpreter: "
                     "use it from the main interpreter only",
            "main_works": True,
        }, order
