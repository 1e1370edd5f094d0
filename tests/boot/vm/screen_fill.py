"""--fill-screen-at: the text screen filled with known rows before the
setup's entry runs, through a small real-mode stub written by the gdbstub."""
from vm.gdb_stub import GdbStub


def screen_fill():
    """80 x 25 cells: blanks, and "fill row NN" ending in column 79 of row NN."""
    cells = bytearray()
    for row in range(25):
        text = f"fill row {row:02d}".rjust(80)
        for ch in text:
            cells += bytes([ord(ch), 0x07])
    return bytes(cells)


# Where the fill's stub runs: offset 0xC000 of the setup segment on the
# -kernel road, heap the setup does not reach before the fill is over.
FILL_STUB = 0x1C000


def fill_stub(entry, saved):
    """Real-mode code at FILL_STUB: copy the cells to 0xB800:0, put the
    entry's first bytes back, far jump to the entry (segment entry >> 4)."""
    cells_at, saved_at = 0x100, 0x100 + 4000
    seg = entry >> 4
    code = bytes([0x1E, 0x06, 0x56, 0x57, 0x51, 0x9C,  # push ds, es, si, di, cx; pushf
                  0xFC, 0x0E, 0x1F,                    # cld; ds = cs
                  0xB9, 0x00, 0xB8, 0x8E, 0xC1,        # es = 0xB800
                  0x31, 0xFF,                          # di = 0
                  0xBE, cells_at & 0xFF, cells_at >> 8,  # si = the cells
                  0xB9, 0xD0, 0x07, 0xF3, 0xA5,        # rep movsw, 2000 cells
                  0xB9, seg & 0xFF, seg >> 8, 0x8E, 0xC1,  # es = the entry's segment
                  0x31, 0xFF,                          # di = 0
                  0xBE, saved_at & 0xFF, saved_at >> 8,  # si = the saved bytes
                  0xB9, len(saved), 0x00, 0xF3, 0xA4,  # rep movsb
                  0x9D, 0x59, 0x5F, 0x5E, 0x07, 0x1F,  # popf; pop cx, di, si, es, ds
                  0xEA, 0x00, 0x00, seg & 0xFF, seg >> 8])  # jmp seg:0
    return code.ljust(cells_at, b"\x90") + screen_fill() + saved


def fill_screen_at(addr, gdb_path, deadline, proc):
    """At the breakpoint the entry's first five bytes become a far jump to
    the stub (the debugger cannot write text memory itself: it is no RAM)."""
    if addr % 16 or addr >= 0x100000:
        raise OSError(f"--fill-screen-at {addr:#x}: a real-mode entry at offset 0 of its segment")
    gdb = GdbStub(gdb_path, deadline, proc)
    try:
        gdb.start()
        gdb.stop_at(addr, deadline)
        saved = gdb.read_memory(addr, 5)
        gdb.write_memory(FILL_STUB, fill_stub(addr, saved))
        gdb.write_memory(addr, bytes([0xEA, 0x00, 0x00, (FILL_STUB >> 4) & 0xFF, FILL_STUB >> 12]))
    finally:
        gdb.detach()
