"""The EFI road's boot volume and firmware drives."""
import os
import shutil

import pe_road


OVMF_CODE = pe_road.OVMF_CODE
OVMF_VARS = pe_road.OVMF_VARS


def efi_volume(work, efi_loader, image, loader_args, cmdline):
    """A FAT volume for OVMF: the loader as the removable-media boot
    application, the image, the loader's options and the command line."""
    texts = {"LOADER.TXT": loader_args}
    if cmdline is not None:
        texts["CMDLINE.TXT"] = cmdline
    files = {"EFI/BOOT/BOOTX64.EFI": efi_loader, "IMAGE.IMG": image}
    for name, text in texts.items():
        files[name] = os.path.join(work, name)
        with open(files[name], "wb") as f:
            f.write(text.encode())
    path = pe_road.volume(work, files)
    vars_copy = os.path.join(work, "vars.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    return ["-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}",
            "-drive", f"file={path},format=raw,if=ide"]
