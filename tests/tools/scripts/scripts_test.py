"""Every script the README and the docs tell a user to run (a tools/ path
ending in .sh or .py) is executable and starts with an interpreter line
naming an interpreter that is there: bash through env, or Debian's python3,
which has the packages tools/install_deps.sh installs."""

import os
import re
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../..')
INTERPRETERS = {'.sh': ('#!/usr/bin/env bash', '#!/bin/bash', '#!/bin/sh'),
                '.py': ('#!/usr/bin/python3',)}


def documents():
    yield os.path.join(ROOT, 'README.md')
    yield os.path.join(ROOT, 'CONTRIBUTING.md')
    docs = os.path.join(ROOT, 'docs')
    if os.path.isdir(docs):
        for name in sorted(os.listdir(docs)):
            if name.endswith('.md'):
                yield os.path.join(docs, name)


class Scripts(unittest.TestCase):
    def test_named_scripts_run_as_they_are_shown(self):
        named = set()
        for doc in documents():
            if os.path.exists(doc):
                with open(doc) as f:
                    named.update(re.findall(r'(?<![\w/])tools/[\w/]+\.(?:sh|py)\b', f.read()))
        self.assertTrue(named)
        for script in sorted(named):
            path = os.path.join(ROOT, script)
            with self.subTest(script=script):
                self.assertTrue(os.path.isfile(path), 'named but missing')
                self.assertTrue(os.access(path, os.X_OK), 'not executable')
                with open(path) as f:
                    first = f.readline().rstrip('\n')
                self.assertIn(first, INTERPRETERS[os.path.splitext(script)[1]])


if __name__ == '__main__':
    sys.exit(unittest.main())
