"""--break-at: the VM stopped there; its registers become the fields
"break.REG", and the tables are judged when asked."""
from judges.tables import kernel_table_problems


def breakpoint_problems(args, run, fields):
    """Adds the registers to fields; the problems."""
    if run.break_regs is None:
        return [f"the VM never stopped at {args.break_at:#x}"]
    for name, value in run.break_regs.items():
        fields[f"break.{name}"] = hex(value)
    problems = list(run.break_problems)
    if args.expect_break_tables:
        problems += kernel_table_problems(fields)
    return problems


def field_expectations(args):
    """--expect-field, and --expect-break-reg as the "break." fields."""
    if args.break_at is None:
        return args.expect_field
    return args.expect_field + [f"break.{expectation}" for expectation in args.expect_break_reg]
