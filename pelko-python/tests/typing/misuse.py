"""Misuse that type checkers must flag. Each flagged line ends with the
mypy error code and the pyright rule expected for it; tools/check_types.py
compares both checkers' reports with these marks, line by line."""
from pelko_python import Formula, Monitor, parse_formula

phi = parse_formula("x > 0.5")

Monitor(phi, semantics="rosi")  # expect: mypy=call-overload pyright=reportArgumentType,reportCallIssue
Monitor(phi, algorithm="incremental")  # expect: mypy=call-overload pyright=reportArgumentType
Monitor(phi, synchronization="ZOH")  # expect: mypy=call-overload pyright=reportArgumentType
Monitor(phi, "Rosi", "Incremental", "zeroorderhold")  # expect: mypy=call-overload pyright=reportArgumentType,reportCallIssue


def configured(semantics: str) -> None:
    # Any str could be misspelt: type it with the literal names instead.
    Monitor(phi, semantics=semantics)  # expect: mypy=call-overload pyright=reportArgumentType,reportCallIssue


Monitor("x > 0.5")  # expect: mypy=call-overload pyright=reportArgumentType

# Verdict values typed by semantics.
for _, interval in Monitor(phi, semantics="Rosi").update("x", 1.0, 0.0).verdicts():
    if interval < 0:  # expect: mypy=operator pyright=reportOperatorIssue
        pass
for _, verdict in Monitor(phi, semantics="DelayedQualitative").update("x", 1.0, 0.0).verdicts():
    verdict.upper  # expect: mypy=attr-defined pyright=reportAttributeAccessIssue
for _, robustness in Monitor(phi).update("x", 1.0, 0.0).verdicts():
    lower, upper = robustness  # expect: mypy=misc pyright=reportGeneralTypeIssues

# Arguments.
Monitor(phi).update("x", "1.0", 0.0)  # expect: mypy=arg-type pyright=reportArgumentType
Monitor(phi).update_batch({"x": [1.0, 0.0]})  # expect: mypy=list-item pyright=reportArgumentType
Formula.gt(1, 0.5)  # expect: mypy=arg-type pyright=reportArgumentType
