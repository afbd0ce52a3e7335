import pathlib
import runpy

SAMPLE = pathlib.Path(__file__).parent / "typing" / "ok.py"


def test_typed_sample_runs(capsys):
    # The sample that type checkers accept is real code: run, its value
    # checks confirm at run time the verdict types the stubs declare.
    runpy.run_path(str(SAMPLE), run_name="__main__")
    assert "violated at" not in capsys.readouterr().out
