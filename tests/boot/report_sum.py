"""The checksum the test kernel and the test loaders report of the bytes
they were handed (initrd, setup records, option ROMs): 64-bit FNV-1a."""


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h
