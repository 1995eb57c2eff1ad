#!/usr/bin/env python3
"""Every include of a library points down the layers (or within its own
folder): common, service, history, core, the simulator, runner's format,
check, reports, load and locust, wsdl, app. Programs, tests and benchmarks
may include anything. Usage: layers_test.py SOURCE_DIR"""
import os
import re
import sys

ORDER = ['common', 'service', 'history', 'core', 'simulator', 'runner/format', 'runner/check',
         'runner/reports', 'runner/load', 'runner/locust', 'wsdl', 'app']
RANK = {name: i for i, name in enumerate(ORDER)}


def layer(path):
    for name in sorted(RANK, key=len, reverse=True):
        if path.startswith(name + '/'):
            return name
    return None


def main():
    root = sys.argv[1]
    wrong = []
    for folder in ORDER:
        for top, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.relpath(os.path.join(top, name), root)
                own = layer(path)
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
                    for number, line in enumerate(source, 1):
                        found = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                        if not found:
                            continue
                        target = layer(found.group(1))
                        if target is None:
                            if '/' not in found.group(1) and not found.group(1).endswith('.moc'):
                                wrong.append(f'{path}:{number}: "{found.group(1)}" does not name its folder')
                            continue
                        if RANK[target] > RANK[own]:
                            wrong.append(f'{path}:{number}: {own} includes {found.group(1)}, a layer above it')
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == '__main__':
    sys.exit(main())
