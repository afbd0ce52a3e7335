import pathlib
import runpy

SAMPLE = pathlib.Path(__file__).parent / "typing" / "ok.py"


def test_typed_sample_runs():
    # The sample that type checkers accept is real code: run, its asserts
    # confirm at run time the verdict types the stubs declare.
    runpy.run_path(str(SAMPLE), run_name="__main__")


def test_generic_classes_subscript_at_run_time():
    # The stubs make Monitor and MonitorOutput generic; annotations such as
    # Monitor[float] are evaluated at run time too (without postponed
    # annotations) and must not raise.
    import typing

    import pelko_python as pk

    for cls in (pk.Monitor, pk.MonitorOutput):
        alias = cls[float]
        assert typing.get_origin(alias) is cls and typing.get_args(alias) == (float,)
