"""The judges of a boot run: each module one family of checks, each check
a function that returns the problems it found (an empty list: it holds)."""
