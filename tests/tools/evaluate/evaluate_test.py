"""tools/evaluate.py on hand-made records and labels: labels mapped into the
region the network saw (a tall picture's region starts below its top), a
label outside the region dropped, a shifted box that counts at IoU 0.5 but
only at half of the thresholds of 0.5:0.95, and a failed picture left out."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

EVALUATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../tools/evaluate.py')


def box(k, score, x0, y0, x1, y1):
    return {'class': k, 'name': 'c%d' % k, 'score': score, 'x0': x0, 'y0': y0, 'x1': x1,
            'y1': y1}


class Evaluate(unittest.TestCase):
    def run_evaluate(self, records, labels, *options):
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, 'labels'))
            for name, text in labels.items():
                with open(os.path.join(tmp, 'labels', name + '.txt'), 'w') as f:
                    f.write(text)
            results = os.path.join(tmp, 'run.jsonl')
            with open(results, 'w') as f:
                for r in records:
                    f.write(json.dumps(r) + '\n')
            return subprocess.run([sys.executable, EVALUATE, '--labels',
                                   os.path.join(tmp, 'labels'), results, *options],
                                  capture_output=True, text=True, check=True)

    def test_labels_in_the_region_and_both_means(self):
        wide = {'path': 'some/dir/wide.bmp', 'width': 640, 'height': 480,
                'region': {'x': 0, 'y': 0, 'width': 416, 'height': 416},
                # The label (128, 96)-(192, 144), shifted by 10: IoU 54/74.
                'boxes': [box(0, 0.9, 138, 96, 202, 144)]}
        tall = {'path': 'tall.bmp', 'width': 100, 'height': 600,
                'region': {'x': 0, 'y': 88, 'width': 100, 'height': 416},
                # The label (40, 270)-(60, 330) of the picture, 88 rows up.
                'boxes': [box(2, 0.8, 40, 182, 60, 242)]}
        failed = {'path': 'gone.bmp', 'error': 'gone.bmp: cannot open'}
        labels = {'wide': '0 0.25 0.25 0.1 0.1\n1 0.9 0.5 0.05 0.05\n',
                  'tall': '2 0.5 0.5 0.2 0.1\n',
                  'gone': '3 0.5 0.5 0.5 0.5\n'}
        r = self.run_evaluate([wide, failed, tall], labels)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[-1], 'mAP50=1.0000 mAP50_95=0.7500')
        # Classes 0 and 2 have labels inside the regions; 1 lies outside
        # and the failed picture's 3 is left out.
        self.assertEqual([int(l.split()[0]) for l in lines[1:-1]], [0, 2])
        self.assertIn('1 of 3 pictures failed', r.stderr)

    def test_a_missed_label_and_a_false_detection(self):
        rec = {'path': 'a.bmp', 'width': 416, 'height': 416,
               'region': {'x': 0, 'y': 0, 'width': 416, 'height': 416},
               'boxes': [box(0, 0.9, 300, 300, 400, 400), box(0, 0.5, 0, 0, 104, 104)]}
        # Two labels of class 0: the better detection is false, the other
        # finds one of them: precision 1/2 at recall 1/2.
        r = self.run_evaluate([rec], {'a': '0 0.125 0.125 0.25 0.25\n0 0.5 0.5 0.1 0.1\n'})
        self.assertEqual(r.stdout.splitlines()[-1], 'mAP50=0.2500 mAP50_95=0.2500')

    def test_a_fitted_run_is_read_in_the_pictures_own_pixels(self):
        # A --fit record: the whole 1000 x 500 picture at scale 0.416, its
        # boxes in the picture's pixels.  A label far right (beyond column
        # 416 of the picture, which a crop would drop) is found, and a region
        # claiming less than the picture changes nothing for such a record.
        rec = {'path': 'street.jpg', 'width': 1000, 'height': 500,
               'region': {'x': 0, 'y': 0, 'width': 416, 'height': 416}, 'scale': 0.416,
               'boxes': [box(5, 0.7, 800, 200, 900, 300)]}
        r = self.run_evaluate([rec], {'street': '5 0.85 0.5 0.1 0.2\n'})
        self.assertEqual(r.stdout.splitlines()[-1], 'mAP50=1.0000 mAP50_95=1.0000')

    def test_a_crop_scored_on_whole_pictures_counts_the_labels_it_never_saw(self):
        # The tall picture's crop starts 88 rows down: its box, moved there,
        # finds the label; the wide picture's label of class 1 (beyond
        # column 416) now counts, as a miss.
        tall = {'path': 'tall.bmp', 'width': 100, 'height': 600,
                'region': {'x': 0, 'y': 88, 'width': 100, 'height': 416},
                'boxes': [box(2, 0.8, 40, 182, 60, 242)]}
        wide = {'path': 'wide.bmp', 'width': 640, 'height': 480,
                'region': {'x': 0, 'y': 0, 'width': 416, 'height': 416}, 'boxes': []}
        labels = {'tall': '2 0.5 0.5 0.2 0.1\n', 'wide': '1 0.9 0.5 0.05 0.05\n'}
        crop = self.run_evaluate([tall, wide], labels)
        whole = self.run_evaluate([tall, wide], labels, '--whole-pictures')
        self.assertEqual(crop.stdout.splitlines()[-1], 'mAP50=1.0000 mAP50_95=1.0000')
        self.assertEqual(whole.stdout.splitlines()[-1], 'mAP50=0.5000 mAP50_95=0.5000')

    def test_unreadable_or_malformed_records_give_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, 'bad.jsonl')
            with open(bad, 'w') as f:
                f.write('{"path": "a.bmp", "error": "x"}\n\n{"path": \n')
            cases = [(os.path.join(tmp, 'missing.jsonl'),
                      'evaluate.py: cannot read %s: No such file or directory\n'
                      % os.path.join(tmp, 'missing.jsonl')),
                     (bad, 'evaluate.py: %s:3: not a record of models --json\n' % bad)]
            for results, message in cases:
                r = subprocess.run([sys.executable, EVALUATE, '--labels', tmp, results],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, message)


if __name__ == '__main__':
    unittest.main()
