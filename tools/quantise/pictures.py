"""Pictures as the program and the float network see them."""

import numpy as np
from PIL import Image

SIDE = 416
FILL = 114


def letterbox(path):
    """The picture scaled so that its longer side is 416, placed top left, the
    rest filled with 114.  Returns (rgb uint8 (416, 416, 3), scale)."""
    im = Image.open(path).convert('RGB')
    w, h = im.size
    r = SIDE / max(w, h)
    nw, nh = max(1, round(w * r)), max(1, round(h * r))
    im = im.resize((nw, nh), Image.BILINEAR)
    canvas = np.full((SIDE, SIDE, 3), FILL, dtype=np.uint8)
    canvas[:nh, :nw] = np.asarray(im)
    return canvas, r


KEPT = 512  # the program's reader keeps the left 512 columns and bottom 512 rows


def program_input(path):
    """The input tensor the program builds from a picture: (3, 416, 416) int8,
    R, G, B halved, from the top-left 416 x 416 pixels of the part its reader
    keeps (for a picture taller than 512 rows not the picture's top), zero
    where the picture is smaller."""
    rgb = np.asarray(Image.open(path).convert('RGB'), dtype=np.uint8)
    rgb = rgb[max(0, rgb.shape[0] - KEPT):, :KEPT]
    tensor = np.zeros((3, SIDE, SIDE), dtype=np.int8)
    part = rgb[:SIDE, :SIDE].transpose(2, 0, 1) >> 1
    tensor[:, :part.shape[1], :part.shape[2]] = part
    return tensor


def program_tensor(rgb):
    """What the program's input tensor holds: R, G, B halved (0..127)."""
    return (rgb >> 1).astype(np.int8)


def float_input(rgb):
    """The float network's input for the same tensor: B, G, R and the halved
    samples doubled again, so both sides see exactly the same information."""
    halved = (rgb >> 1).astype(np.float32) * 2.0
    return halved[:, :, ::-1].transpose(2, 0, 1).copy()
