"""QEMU under the runner's control: its command line, its monitor and
gdbstub, and the watched run with its time-outs and serial logs."""
