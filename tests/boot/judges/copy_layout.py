"""--expect-copy-over: a case built on an edge of the image's layout fails
once the edge has moved."""
from image_layout import image_copy_layout


def copy_over_problems(image, offset):
    distance, footprint = image_copy_layout(image)
    if not distance <= offset < footprint:
        return [f"the copy [output + {distance:#x}, output + {footprint:#x}) does not cover "
                f"output + {offset:#x}"]
    return []
