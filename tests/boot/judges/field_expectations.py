"""--expect-field and --expect-break-reg: "KEY OP VALUE" against the report's fields."""
import re

from report_lines import as_number

EXPECTATION_RE = re.compile(r"^(?P<key>[\w.]+?)(?P<op>!=|<=|>=|=|<|>|~|[%&](?P<mod>\w+)=)(?P<value>.*)$")


def check_field(expectation, fields):
    """None when the expectation holds, else the reason."""
    m = EXPECTATION_RE.match(expectation)
    if not m:
        return f"bad field expectation {expectation!r}"
    key, op, want = m.group("key"), m.group("op"), m.group("value")
    if want.startswith("@"):
        if want[1:] not in fields:
            return f"{expectation}: no field {want[1:]}"
        want = fields[want[1:]]
    if key not in fields:
        return f"{expectation}: no field {key} in the report"
    have = fields[key]
    hn, wn = as_number(have), as_number(want)
    if op == "~":
        ok = re.search(want, have) is not None
    elif op[0] in "%&":
        mod = as_number(m.group("mod"))
        if hn is None or wn is None or not mod:
            return f"{expectation}: {key}={have} is not a number"
        ok = (hn % mod if op[0] == "%" else hn & mod) == wn
    elif op in ("=", "!="):
        eq = (hn == wn) if hn is not None and wn is not None else have == want
        ok = eq if op == "=" else not eq
    else:
        if hn is None or wn is None:
            return f"{expectation}: {key}={have} is not a number"
        ok = {"<": hn < wn, "<=": hn <= wn, ">": hn > wn, ">=": hn >= wn}[op]
    return None if ok else f"{expectation}: {key} is {have}"


def field_problems(expectations, fields):
    """The reasons of every expectation that does not hold, in order."""
    return [why for why in (check_field(e, fields) for e in expectations) if why]
