"""The PE road of the boot runner: OVMF starts the image itself as an EFI
application, in one of three ways (--pe-start):

  boot    the image is the default boot file (\\EFI\\BOOT\\BOOTX64.EFI) of a
          FAT volume; the boot manager starts it without load options
  shell   the volume has no default boot file, so OVMF runs its built-in
          shell, whose startup.nsh starts \\ORVIK.EFI with the command line;
          the shell hands the image its own path as the first word
  kernel  QEMU's -kernel, -append and -initrd, which OVMF loads as an EFI
          application; with -initrd it adds " initrd=initrd" to the line

--pe-file NAME=PATH puts a file on the volume (NAME may hold folders); the
files given with --pe-initrd-file are the initial RAM disk the kernel must
find, concatenated in the order given. --secure-boot runs the firmware and
variable store of Debian's ovmf package that trust its snake-oil key (q35,
SMM, a secure flash); --sign signs the image with that key first (sbsign; on any road),
the key's password read from the package's README and handed to openssl
through a pipe, the decrypted key only in the run's private work folder.
--pe-record-head ADDR writes ADDR into the file's setup_record_head, which
the stub copies into the block it builds: a damaged header. --plant-record
ADDR has QEMU put a setup record at ADDR whose next_record_address names
itself (a list that never ends), in memory the firmware leaves alone.
"""
import os
import re
import shutil
import subprocess

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
SECURE_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
OVMF_README = "/usr/share/doc/ovmf/README.Debian"
SHELL_PATH = "\\ORVIK.EFI"
SETUP_RECORD_HEAD = 0x250  # file offset of the loader header's setup_record_head


def add_arguments(ap):
    ap.add_argument("--pe-start", choices=("boot", "shell", "kernel"), default="boot",
                    help="pe road: how OVMF starts the image")
    ap.add_argument("--pe-file", action="append", default=[], metavar="NAME=PATH",
                    help="pe road: a file on the image's volume")
    ap.add_argument("--pe-initrd-file", action="append", default=[], metavar="PATH",
                    help="pe road: the files whose concatenation the kernel must find as its initrd")
    ap.add_argument("--secure-boot", action="store_true", help="pe road: Secure Boot firmware")
    ap.add_argument("--sign", action="store_true", help="pe road: sign the image with the snake-oil key")
    ap.add_argument("--tamper", type=lambda v: int(v, 0), metavar="OFFSET",
                    help="pe road: after signing, flip one bit of the byte at OFFSET")
    ap.add_argument("--pe-record-head", type=lambda v: int(v, 0), metavar="ADDR",
                    help="pe road: the file's setup_record_head (offset 0x250) becomes ADDR")
    ap.add_argument("--plant-record", type=lambda v: int(v, 0), metavar="ADDR",
                    help="pe road: a setup record at ADDR that points at itself, written by QEMU")


def snakeoil_password():
    with open(OVMF_README) as f:
        m = re.search(r"password for the key is\s+'([^']+)'", f.read())
    if not m:
        raise RuntimeError(f"no key password in {OVMF_README}")
    return m.group(1)


def sign(work, image):
    """The image signed with the snake-oil key, in the work folder."""
    key = os.path.join(work, "snakeoil.key")
    old = os.umask(0o077)
    try:
        subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "stdin", "-out", key],
                       input=snakeoil_password().encode(), check=True, stdout=subprocess.DEVNULL)
    finally:
        os.umask(old)
    signed = os.path.join(work, "signed.efi")
    try:
        subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, image],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    finally:
        os.remove(key)
    return signed


def verify(image):
    """sbverify's verdict on a signed image against the snake-oil certificate."""
    r = subprocess.run(["sbverify", "--cert", SNAKEOIL_CERT, image], capture_output=True, text=True)
    return r.returncode == 0, (r.stdout + r.stderr).strip()


def prepared_image(work, args):
    """The file OVMF is to start: the image, signed and tampered as asked."""
    image = os.path.abspath(args.image)
    if args.sign:
        image = sign(work, image)
    if args.tamper is not None or args.pe_record_head is not None:
        with open(image, "rb") as f:
            data = bytearray(f.read())
        if args.tamper is not None:
            data[args.tamper] ^= 0x01
        if args.pe_record_head is not None:
            data[SETUP_RECORD_HEAD:SETUP_RECORD_HEAD + 8] = args.pe_record_head.to_bytes(8, "little")
        image = os.path.join(work, "tampered.efi")
        with open(image, "wb") as f:
            f.write(data)
    return image


def volume(work, files):
    """A FAT volume holding files {name: local path}."""
    total = sum(os.path.getsize(p) for p in files.values())
    path = os.path.join(work, "volume.img")
    with open(path, "wb") as f:
        f.truncate(max(16 << 20, (2 * total + (4 << 20)) & ~0xFFFFF))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    def mtools(*cmd):
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
    mtools("mformat", "-i", path, "::")
    made = set()
    for name in files:
        parts = name.strip("/").split("/")[:-1]
        for k in range(1, len(parts) + 1):
            folder = "::/" + "/".join(parts[:k])
            if folder not in made:
                mtools("mmd", "-i", path, folder)
                made.add(folder)
    for name, local in files.items():
        mtools("mcopy", "-i", path, local, "::/" + name.strip("/"))
    return path


def signing_problems(args, image):
    """sbverify must accept a signed image and refuse a tampered one."""
    if not args.sign:
        return []
    ok, text = verify(image)
    if args.tamper is None and not ok:
        return [f"sbverify refuses the signed image: {text}"]
    if args.tamper is not None and ok:
        return ["sbverify accepts the tampered image"]
    return []


def pe_boot(work, args, cmdline):
    """QEMU's machine and boot options for the pe road, and the command line
    the kernel must find (None: not checked); args.image is the prepared one."""
    image = args.image
    files = {}
    for item in args.pe_file:
        name, local = item.split("=", 1)
        files[name] = os.path.abspath(local)
    expected = cmdline
    boot = []
    if args.pe_start == "boot":
        files["EFI/BOOT/BOOTX64.EFI"] = image
        expected = ""  # the boot manager gives no load options
    elif args.pe_start == "shell":
        files["ORVIK.EFI"] = image
        script = os.path.join(work, "startup.nsh")
        with open(script, "w", newline="") as f:
            f.write("fs0:\r\n" + SHELL_PATH + ("" if cmdline is None else " " + cmdline) + "\r\n")
        files["startup.nsh"] = script
        expected = SHELL_PATH if cmdline is None else SHELL_PATH + " " + cmdline
    else:
        boot += ["-kernel", image]
        if cmdline is not None:
            boot += ["-append", cmdline]
        if args.initrd:
            boot += ["-initrd", os.path.abspath(args.initrd)]
            expected = (cmdline + " " if cmdline else "") + "initrd=initrd"
    if files:
        boot += ["-drive", f"file={volume(work, files)},format=raw,if=ide"]
    if args.plant_record is not None:
        # next_record_address = the record itself; type and length read zero.
        boot += ["-device", f"loader,addr={args.plant_record:#x},data={args.plant_record:#x},data-len=8"]
    code, store = (SECURE_CODE, SECURE_VARS) if args.secure_boot else (OVMF_CODE, OVMF_VARS)
    vars_copy = os.path.join(work, "pe_vars.fd")
    shutil.copyfile(store, vars_copy)
    boot = ["-drive", f"if=pflash,format=raw,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}"] + boot
    machine = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"] \
        if args.secure_boot else ["-machine", "pc"]
    return machine, boot, expected


def expected_initrd(args):
    """The bytes the kernel must find as its initrd, or None."""
    if args.pe_initrd_file:
        data = b""
        for p in args.pe_initrd_file:
            with open(p, "rb") as f:
                data += f.read()
        return data
    return None
