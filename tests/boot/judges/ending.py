"""How the run ended against what was asked: QEMU's exit status, or a halt
after a message, or COM1 or the screen showing the pattern that ends the
run; and the judges of what followed the loader's jump (silence, the NMI)."""
from report_lines import image_text

PASS_STATUS = 33  # isa-debug-exit 0x10
LOADER_FAILED_STATUS = 65


def ending_problems(args, run, text, failed_already):
    """The run's end; a run that has already failed (a time-out, ...) is not
    blamed again for ending early."""
    problems = []
    if args.expect_halt is not None:
        if not run.halted and not failed_already:
            if run.status is not None:
                problems.append(f"QEMU ended (status {run.status}: a reset or an exit) instead of halting")
            else:
                problems.append("no halt" + ("" if args.halt_interrupts_on else " with interrupts off"))
        shown = args.expect_halt in (image_text(args.road, text) or "")
        if args.halt_interrupts_on:
            shown = shown or args.expect_halt in run.screen
        if not shown:
            problems.append(f"message {args.expect_halt!r} missing" +
                            (" after the loader's jump" if args.road == "loader" else ""))
    elif args.serial_until:
        if not run.serial_done and not failed_already:
            problems.append(f"COM1 never showed /{args.serial_until}/ (status {run.status})")
    elif args.screen_until:
        if not run.screen_done and not failed_already:
            problems.append(f"the screen never showed /{args.screen_until}/ (status {run.status})")
    else:
        want = PASS_STATUS if args.expect_exit is None else args.expect_exit
        if not failed_already and run.status != want:
            why = " (the test loader failed)" if run.status == LOADER_FAILED_STATUS else ""
            problems.append(f"QEMU exit status {run.status}, expected {want}{why}")
    return problems


def after_jump_problems(args, run, text):
    """--expect-silent: nothing after the loader's jump; --nmi-after: the NMI was sent."""
    problems = []
    if args.expect_silent:
        tail = image_text(args.road, text)
        if tail is None:
            problems.append("the loader never jumped")
        elif tail.strip():
            problems.append(f"output after the loader's jump: {tail.strip()[:200]!r}")
    if args.nmi_after and not run.nmi_sent:
        problems.append(f"COM1 never showed /{args.nmi_after}/: no NMI sent")
    return problems
