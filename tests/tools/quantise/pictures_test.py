"""The quantiser's tools build the program's input tensor as the program
does: of a picture taller than 512 rows its bottom 512 rows are kept and the
network sees their top 416, the columns past 416 are dropped, and a smaller
picture is padded with zeros."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../tools/quantise'))
try:
    import numpy as np
    from PIL import Image
    import pictures
except ImportError:
    sys.exit(77)  # skipped: numpy or PIL missing


def picture(path, width, height):
    """A picture whose pixel (x, y) is (x mod 256, y mod 256, (x + y) mod 256)."""
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([x % 256, y % 256, (x + y) % 256], axis=2).astype(np.uint8)
    Image.fromarray(rgb).save(path)
    return rgb


class ProgramInput(unittest.TestCase):
    def test_tall_and_small_pictures(self):
        with tempfile.TemporaryDirectory() as tmp:
            tall = os.path.join(tmp, 'tall.bmp')
            rgb = picture(tall, 600, 700)
            t = pictures.program_input(tall)
            self.assertEqual(t.shape, (3, 416, 416))
            # Row 0 of the tensor is row 700 - 512 = 188 of the picture.
            expected = (rgb[188:188 + 416, :416] >> 1).transpose(2, 0, 1)
            self.assertTrue(np.array_equal(t, expected.astype(np.int8)))

            small = os.path.join(tmp, 'small.bmp')
            rgb = picture(small, 30, 20)
            t = pictures.program_input(small)
            self.assertTrue(np.array_equal(t[:, :20, :30], (rgb >> 1).transpose(2, 0, 1)))
            self.assertEqual(int(np.abs(t[:, 20:, :]).sum() + np.abs(t[:, :, 30:]).sum()), 0)


if __name__ == '__main__':
    unittest.main()
