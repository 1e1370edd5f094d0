"""The serial console's text and the report lines in it: the test kernel's
"ORVIK-TK TAG field=value ..." lines and the test loaders' "ORVIK-TL" ones,
read into fields {key: value-text} (keys as run_boot_test.py describes)."""
import re

LINE_RE = re.compile(r"^ORVIK-(TK|TL) (\S+)(.*)$")
FIELD_RE = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def as_number(text):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        return None


def unquote(v):
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        # The kernel writes every byte outside 0x20-0x7e, and '"' and '\\', as \xNN.
        return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), v[1:-1])
    return v


def parse_report(text):
    """Fields of the report lines: {key: value-text}."""
    fields = {}
    seen = {}
    for line in text.splitlines():
        m = LINE_RE.match(line.rstrip("\r"))
        if not m:
            continue
        who, tag, rest = m.groups()
        prefix = "tl." if who == "TL" else ""
        pairs = [(k, unquote(v)) for k, v in FIELD_RE.findall(rest)]
        d = dict(pairs)
        index = seen.get(prefix + tag, 0)
        seen[prefix + tag] = index + 1
        disc = d.get("kind", d.get("i", str(index)))
        for k, v in pairs:
            fields.setdefault(f"{prefix}{tag}.{k}", v)
            fields.setdefault(f"{prefix}{tag}.{disc}.{k}", v)
        fields[f"{prefix}{tag}.count_lines"] = str(index + 1)
    return fields


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def after_jump(text):
    """COM1 text after the loader's jump line (and its tsc line)."""
    m = re.search(r"^ORVIK-TL jump .*\n(ORVIK-TL tsc .*\n)?", text, re.M)
    return None if m is None else text[m.end():]


def image_text(road, com1):
    """What the image wrote: after the loader's jump, or all of it on the other roads."""
    return after_jump(com1) if road in ("loader", "efi") else com1
