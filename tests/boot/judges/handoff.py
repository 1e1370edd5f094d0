"""What the loader handed over against what the test kernel found: block
address, command line, initrd, setup records, e820 count."""
from report_lines import as_number
from report_sum import fnv1a64


def record_payload(k):
    """The payload of the loader's setup record k (test_loader/README.md)."""
    return bytes((k * 0x25 + i * 7 + 1) & 0xFF for i in range(32 + 16 * k))


def handoff_checks(fields, cmdline, initrd_data, loader_road=True, extra_records=0):
    """Compare what the test kernel found with what the loader handed over;
    extra_records: records the image appends after the loader's."""
    problems = []

    def same(kernel_key, expected, what):
        if kernel_key in fields:
            have = fields[kernel_key]
            hn, en = as_number(have), as_number(str(expected))
            if (hn != en) if (hn is not None and en is not None) else (have != str(expected)):
                problems.append(f"{what}: kernel reports {kernel_key}={have}, expected {expected}")

    if "tl.block.addr" in fields:
        same("entry.rsi", fields["tl.block.addr"], "block address in RSI")
    if "block.cmdline_addr" in fields:
        if loader_road:
            same("block.cmdline_addr", fields.get("tl.cmdline.addr", "0"), "command-line address")
        if cmdline is not None and "block.cmdline" in fields:
            same("block.cmdline", cmdline, "command line")
    if initrd_data is not None:
        if "initrd.size" in fields:
            if loader_road:
                same("initrd.addr", fields.get("tl.initrd.addr"), "initrd address")
            same("initrd.size", hex(len(initrd_data)), "initrd size")
            same("initrd.sum", hex(fnv1a64(initrd_data)), "initrd sum")
    elif "initrd.size" in fields:
        same("initrd.size", "0", "initrd size without an initrd")
    records = int(fields.get("tl.setup_record.count_lines", "0"))
    if (records or extra_records) and "setup_record.count_lines" in fields:
        got = int(fields["setup_record.count_lines"])
        if got != records + extra_records:
            problems.append(f"setup records: kernel reports {got}, loader made {records}, "
                            f"the image should add {extra_records}")
        for k in range(min(got, records)):
            same(f"setup_record.{k}.addr", fields[f"tl.setup_record.{k}.addr"], f"record {k} address")
            same(f"setup_record.{k}.type", fields[f"tl.setup_record.{k}.type"], f"record {k} type")
            same(f"setup_record.{k}.bytes", fields[f"tl.setup_record.{k}.bytes"], f"record {k} length")
            same(f"setup_record.{k}.sum", hex(fnv1a64(record_payload(k))), f"record {k} sum")
    if "tl.e820.count" in fields:
        same("e820.count", fields["tl.e820.count"], "e820 count")
    return problems
