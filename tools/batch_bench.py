#!/usr/bin/python3
"""Throughput and memory of `models` on many pictures, side by side.

  /usr/bin/python3 tools/batch_bench.py build/models [--shared DIR] [--jobs N] [--repeat R]
      [--scaling] [--bmp]

Takes the shared evaluation pictures as they are (JPEG; with --bmp,
converted to BMP in a temporary folder first, python3-pil), then measures in
one sitting:

  set-up     `models --list /dev/null`: process start, set-up and exit
             (the least of five)
  singles    one `models PICTURE` per picture: the sum of the "Time :" passes
  jobs 1     one `models --jobs 1` run over the list, wall time
  jobs N     one `models --jobs N` run over the list (N: the usable cores),
             wall time, and the same over the list repeated R times (fewer
             idle workers at the end)

and with --scaling the rate and the mean pass for 1, 2, 4, 8 and N workers;
for the batch runs, the peak over time of the summed proportional set
size (Pss of /proc/PID/smaps_rollup) of the program and all its workers,
sampled every 5 ms.  The targets it checks:

  jobs 1  wall <= 1.1 * (sum of single passes + one set-up)
  jobs N  rate >= 0.9 * N * single-picture rate (set-up excluded from both)
  memory  peak < 64 MiB + 32 MiB per worker

The machine's speed drifts and other programs may share it: the load
average is printed before and after.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time


TIME = re.compile(r'^Time : (\d+)\.(\d+)ms$', re.M)


def convert(src, dst):
    from PIL import Image
    paths = []
    for name in sorted(os.listdir(src)):
        out = os.path.join(dst, os.path.splitext(name)[0] + '.bmp')
        Image.open(os.path.join(src, name)).convert('RGB').save(out)
        paths.append(out)
    return paths


def pss_kib(pid):
    try:
        with open('/proc/%d/smaps_rollup' % pid) as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def timed(cmd, cwd, stdin_text=None, sample=False):
    """Wall seconds of a command, and the peak summed Pss (KiB) of it and
    its children when sample is set."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.PIPE if stdin_text else subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if stdin_text:
        p.stdin.write(stdin_text)
        p.stdin.close()
    peak = 0
    while sample and p.poll() is None:
        peak = max(peak, pss_kib(p.pid) + sum(pss_kib(c) for c in children(p.pid)))
        time.sleep(0.005)
    err = p.stderr.read()
    p.wait()
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit('%s failed (%d): %s' % (' '.join(cmd), p.returncode, err))
    return wall, peak


def single_pass_ms(binary, picture, cwd):
    out = subprocess.run([binary, picture], cwd=cwd, capture_output=True, text=True,
                         check=True).stdout
    m = TIME.search(out)
    return int(m.group(1)) + int(m.group(2)) / 1000.0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('binary')
    ap.add_argument('--shared', default=os.path.join(here, '../../shared'))
    ap.add_argument('--jobs', type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument('--repeat', type=int, default=4)
    ap.add_argument('--scaling', action='store_true',
                    help='also run 1, 2, 4, 8 and N workers over the repeated list')
    ap.add_argument('--bmp', action='store_true',
                    help='convert the pictures to BMP first (the figures before JPEG was read)')
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(args.shared, 'pictures/eval/images')
        paths = (convert(src, tmp) if args.bmp else
                 [os.path.join(os.path.abspath(src), n) for n in sorted(os.listdir(src))])
        listed = '\n'.join(paths) + '\n'
        n, jobs = len(paths), args.jobs
        print('load average before: %s' % ' '.join(open('/proc/loadavg').read().split()[:3]))

        setup = min(timed([binary, '--list', '/dev/null'], tmp)[0] for _ in range(5))
        singles = [single_pass_ms(binary, p, tmp) for p in paths]
        single_sum = sum(singles) / 1000.0
        one_wall, one_peak = timed([binary, '--jobs', '1', '--list', '-'], tmp, listed, True)
        all_wall, all_peak = timed([binary, '--jobs', str(jobs), '--list', '-'], tmp, listed,
                                   True)
        rep_wall, rep_peak = timed([binary, '--jobs', str(jobs), '--list', '-'], tmp,
                                   listed * args.repeat, True)
        scaling = []
        for jobs_n in sorted({1, 2, 4, 8, jobs}) if args.scaling else []:
            records = os.path.join(tmp, 'records.jsonl')
            wall, peak = timed([binary, '--jobs', str(jobs_n), '--json', records, '--list', '-'],
                               tmp, listed * args.repeat, True)
            with open(records) as f:
                passes = [json.loads(line)['time_ms'] for line in f]
            scaling.append((jobs_n, wall, passes, peak))
        print('load average after:  %s' % ' '.join(open('/proc/loadavg').read().split()[:3]))

    rate1 = n / single_sum
    print('pictures %d, workers %d' % (n, jobs))
    print('set-up (empty list, whole process)   %8.1f ms' % (1000 * setup))
    print('sum of the single passes              %8.1f ms  (%.1f ms a pass, %.2f pictures/s)'
          % (1000 * single_sum, 1000 * single_sum / n, rate1))
    limit1 = 1.1 * (single_sum + setup)
    print('--jobs 1 over the list                %8.1f ms  (limit %.1f ms: %s)'
          % (1000 * one_wall, 1000 * limit1, 'met' if one_wall <= limit1 else 'NOT met'))

    def all_cores(label, count, wall, peak):
        rate = count / max(wall - setup, 1e-9)
        want = 0.9 * jobs * rate1
        mem_limit = 64 * 1024 + 32 * 1024 * jobs
        print('--jobs %d over %-22s %8.1f ms  %.1f pictures/s = %.2f x one process (target %.1f: %s)'
              % (jobs, label, 1000 * wall, rate, rate / rate1, want,
                 'met' if rate >= want else 'NOT met'))
        print('    peak Pss, all processes             %8.1f MiB (limit %.0f MiB: %s)'
              % (peak / 1024, mem_limit / 1024, 'met' if peak < mem_limit else 'NOT met'))

    all_cores('the list', n, all_wall, all_peak)
    all_cores('the list x %d' % args.repeat, n * args.repeat, rep_wall, rep_peak)
    print('    --jobs 1 peak Pss                   %8.1f MiB (limit %.0f MiB: %s)'
          % (one_peak / 1024, 96, 'met' if one_peak < 96 * 1024 else 'NOT met'))
    if args.scaling:
        print('scaling over the list x %d (the passes as the records time them):' % args.repeat)
        print('  jobs  pictures/s  x one process  mean pass  in passes   peak Pss')
        for jobs_n, wall, passes, peak in scaling:
            rate = len(passes) / max(wall - setup, 1e-9)
            mean = sum(passes) / len(passes)
            # The share of the workers' time spent in passes: what the
            # runner leaves to the network.
            busy = rate * mean / 1000 / jobs_n
            print('  %4d  %10.1f  %13.2f  %6.1f ms  %8.0f %%  %6.1f MiB'
                  % (jobs_n, rate, rate / rate1, mean, 100 * busy, peak / 1024))


if __name__ == '__main__':
    main()
