#!/usr/bin/env python3
"""Finds expectations in the fixture tree that can never fail.

    lint_fixtures.py FIXTURE_ROOT      lint every fixture under the root
    lint_fixtures.py --self-test       show that each rule catches its fault

An expectation passes whenever its rule evaluates truthy, so a few slips make
a step pass on any server:
  * an object that mixes an operator key with plain keys: the plain keys are
    handed to the evaluator as they are and are never compared;
  * an assert step with no expectation: it checks nothing;
  * an assert step reading a value no earlier step saved: the read yields
    null, and null compared with another missing value is equal.
"""
import json
import pathlib
import sys

OPERATORS = set(
    "== != < <= > >= and or not ! !! if ?: var in length log cat substr split "
    "+ - * / % min max merge map filter reduce all some none".split())
# Operators whose later arguments are evaluated against each element, where
# "var" names the element's fields, not saved values.
SCOPED = {"map", "filter", "reduce", "all", "some", "none"}
# Saved by the run driver before every fixture.
DRIVER_SAVED = {"root", "aname", "uid"}


def rule_problems(rule, reads):
    """Collects mixed objects; appends every top-scope var path to reads."""
    problems = []
    if isinstance(rule, dict):
        keys = list(rule)
        if len(keys) > 1 and any(k in OPERATORS for k in keys):
            problems.append("operator mixed with plain keys " + json.dumps(sorted(keys)))
        for key, value in rule.items():
            if key in SCOPED and isinstance(value, list) and value:
                problems += rule_problems(value[0], reads)
                problems += rule_problems(value[1:], [])
                continue
            if key == "var":
                path = value[0] if isinstance(value, list) and value else value
                if isinstance(path, str):
                    reads.append(path)
            problems += rule_problems(value, reads)
    elif isinstance(rule, list):
        for item in rule:
            problems += rule_problems(item, reads)
    return problems


def fixture_problems(fixture):
    problems = []
    saved = set(DRIVER_SAVED)
    for block in ("steps", "cleanup"):
        for number, step in enumerate(fixture.get(block) or [], 1):
            where = f"{block} {number} ({step.get('op')})"
            expect = step.get("expect")
            reads = []
            if isinstance(expect, dict):
                if any(k in OPERATORS for k in expect):
                    found = rule_problems(expect, reads)
                else:
                    found = []
                    for key, value in expect.items():
                        reads.append(key)
                        found += rule_problems(value, reads)
                problems += [f"{where}: {p}" for p in found]
            if step.get("save"):
                saved.add(step["save"])
            if step.get("op") == "assert":
                if not expect:
                    problems.append(f"{where}: assert without an expectation checks nothing")
                for path in reads:
                    head = path.split(".")[0]
                    if path and head not in saved:
                        problems.append(f"{where}: reads {path!r}, which no earlier step saved")
    return problems


def lint_tree(root):
    failures = 0
    files = sorted(pathlib.Path(root).glob("levels/*/*/*.json"))
    fixtures = 0
    for path in files:
        fixture = json.loads(path.read_text())
        if "steps" not in fixture:
            continue
        fixtures += 1
        for problem in fixture_problems(fixture):
            print(f"{path.relative_to(root)}: {problem}")
            failures += 1
    if fixtures == 0:
        print(f"no fixtures under {root}")
        return 1
    print(f"{fixtures} fixtures, {failures} expectations that cannot fail")
    return 1 if failures else 0


SELF_TEST = [
    # (fixture steps, problems expected)
    ([{"op": "walk", "save": "w", "expect": {"error": "", "==": [1, 1]}}], 1),
    ([{"op": "walk", "expect": {"and": [{"error": ""}, {"==": [{"var": "error"}, ""], "qid": 1}]}}], 1),
    ([{"op": "assert"}], 1),
    ([{"op": "assert", "expect": {}}], 1),
    ([{"op": "getattr", "save": "before", "expect": {"error": ""}},
      {"op": "assert", "expect": {"==": [{"var": "befor.nlink"}, {"var": "after.nlink"}]}}], 2),
    ([{"op": "assert", "expect": {"after.size": 4}}], 1),
    # Sound ones.
    ([{"op": "getattr", "save": "before", "expect": {"error": ""}},
      {"op": "getattr", "save": "after", "expect": {"error": ""}},
      {"op": "assert", "expect": {"<": [{"var": "before.mtime"}, {"var": "after.mtime"}]}}], 0),
    ([{"op": "readdir", "save": "p", "expect": {"all": [{"var": "p.dirents"}, {"!=": [{"var": "name"}, ""]}]}},
      {"op": "assert", "expect": {"reduce": [{"var": "p.dirents"}, {"+": [{"var": "accumulator"}, 1]}, 0]}}], 0),
    ([{"op": "assert", "expect": {"==": [{"var": "root"}, {"var": "root"}]}}], 0),
]


def self_test():
    bad = 0
    for steps, want in SELF_TEST:
        got = fixture_problems({"steps": steps})
        if len(got) != want:
            print(f"expected {want} problems, got {got} for {json.dumps(steps)}")
            bad += 1
    print(f"{len(SELF_TEST)} self-test cases, {bad} wrong")
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(lint_tree(sys.argv[1]))
