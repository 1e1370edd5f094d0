"""--expect, --expect-not, --expect-screen and the COM2 pair: regular
expressions on a port's text or on the screen."""
import re


def pattern_failures(port, text, expected, unexpected):
    """What the port's text lacks of the expected patterns and has of the others."""
    return ([f"{port} lacks /{rx}/" for rx in expected if not re.search(rx, text, re.M)] +
            [f"{port} has /{rx}/" for rx in unexpected if re.search(rx, text, re.M)])
