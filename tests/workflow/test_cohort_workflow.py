#!/usr/bin/python3
"""The cohort workflow end to end: three synthetic subjects through
snakemake, the table against each subject's JSON and against the figures the
tool printed in its logs, an up-to-date second run, a re-run of one subject
after one of its outputs is removed, and a subject with a missing file that
fails alone under --keep-going, marked in the incomplete table; then that
subject taken out (only the table is built again) and put back with its file.

Usage: test_cohort_workflow.py TOOL SOURCE_DIR. Exits 77 (skipped) with the
reason when snakemake, numpy or nibabel is not available.
"""
import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(argv, cwd=None):
    r = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    return r.returncode, r.stdout


def jobs_run(output):
    """(rule, subject) of every job snakemake started, from its report."""
    jobs, current = [], None
    for line in output.splitlines():
        m = re.match(r'^(?:local)?rule (\w+):$', line)
        if m:
            current = [m.group(1), None]
            jobs.append(current)
        elif current and line.startswith('    '):
            m = re.match(r'^    wildcards: subject=(\S+)$', line)
            if m:
                current[1] = m.group(1)
        else:
            current = None
    return sorted((rule, subject or '') for rule, subject in jobs)


def read_table(path):
    with open(path, newline='') as f:
        return {row['subject']: row for row in csv.DictReader(f, delimiter='\t')}


def near(a, b):
    # The console prints six significant digits.
    return math.isclose(float(a), float(b), rel_tol=2e-5, abs_tol=1e-12)


def console_figures(log, step):
    """The figures the tool printed for the step, by JSON key."""
    text = open(log).read()
    if step == 'field':
        m = re.search(r'^success: warping_index mean std max min =\t(\S+)\t(\S+)\t(\S+)\t(\S+)\t(\S+)$',
                      text, re.M)
        return dict(zip(['W', 'mean', 'std', 'max', 'min'], m.groups())) if m else None
    if step == 'jacobian':
        m = re.search(r'^\t Mask jacobian \(mean, std, max, min\)\t(\S+)\t(\S+)\t(\S+)\t(\S+)\n'
                      r'\t Mask volume atrophy \(1-Vref/Vtest\) \t (\S+)$', text, re.M)
        return dict(zip(['mean', 'std', 'max', 'min', 'atrophy'], m.groups())) if m else None
    m = re.search(r'^success: inverse consistency mean p99 max = (\S+) (\S+) (\S+) unconverged (\d+)$',
                  text, re.M)
    return dict(zip(['consistency_mean', 'consistency_p99', 'consistency_max',
                     'consistency_unconverged'], m.groups())) if m else None


def flat(prefix, value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flat(prefix + '_' + k, v, out)
    else:
        out[prefix] = value
    return out


def check_subject(work, row, subject, steps, mask_voxels):
    for step in steps:
        json_path = os.path.join(work, 'results', subject, step + '.json')
        with open(json_path) as f:
            text = f.read()
        data = json.loads(text)
        check(data.get('status') == 0 and data.get('action') == step,
              '%s: status %r action %r' % (json_path, data.get('status'), data.get('action')))
        check(data.get('reference') == os.path.join(work, 'data', subject, 'ref.nii.gz'),
              '%s: reference %r' % (json_path, data.get('reference')))
        for out in data.get('outputs', []):
            check(os.path.exists(out if os.path.isabs(out) else os.path.join(work, out)),
                  '%s lists %s, which does not exist' % (json_path, out))
        # Every figure of the step's block is in the table, as written.
        raw = json.loads(text, parse_float=str, parse_int=str)
        figures = flat(step, raw[step], {})
        figures[step + '_wall_seconds'] = raw['wall_seconds']
        for key, value in figures.items():
            check(row.get(key) == str(value),
                  '%s %s: table %r, JSON %r' % (subject, key, row.get(key), value))
        console = console_figures(os.path.join(work, 'results', subject, 'logs', step + '.log'), step)
        if check(console is not None, '%s %s: no figures in the log' % (subject, step)):
            for key, value in console.items():
                check(near(row[step + '_' + key], value),
                      '%s %s_%s: table %s, console %s' % (subject, step, key, row[step + '_' + key], value))
    check(row['jacobian_voxels'] == str(mask_voxels[subject]),
          '%s: %s Jacobian voxels, the mask has %d' % (subject, row['jacobian_voxels'], mask_voxels[subject]))
    check(row['inverse_mode'] == 'invfp', '%s: inverse mode %r' % (subject, row['inverse_mode']))


def main():
    tool, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    snakemake = shutil.which('snakemake')
    if not snakemake:
        print('skipped: snakemake is not installed (scripts/setup.sh installs it)')
        return SKIP
    try:
        import nibabel
        import numpy
    except ImportError:
        print('skipped: numpy and nibabel are not available to %s' % sys.executable)
        return SKIP

    work = tempfile.mkdtemp(prefix='nuq-cohort-')
    workflow = os.path.join(source, 'workflows', 'cohort')
    status, out = run([sys.executable, os.path.join(workflow, 'make_cohort.py'), work, '3',
                       '--size', '12', '12', '10'])
    if status != 0:
        print(out)
        return 1
    # s02 chains an affine before its deformation; s03 has one affine (its
    # inverse is a matrix file) and no mask (the Jacobian counts every voxel).
    for subject in ('s02', 's03'):
        shutil.copy(os.path.join(source, 'examples', 'tilt.AFF'), os.path.join(work, 'data', subject))
    with open(os.path.join(work, 'subjects.tsv'), 'w') as f:
        f.write('subject\treference\tmask\ttransforms\n'
                's01\tdata/s01/ref.nii.gz\tdata/s01/mask.nii.gz\tdata/s01/warp.FFD\n'
                's02\tdata/s02/ref.nii.gz\tdata/s02/mask.nii.gz\tdata/s02/tilt.AFF data/s02/warp.FFD\n'
                's03\tdata/s03/ref.nii.gz\t-\tdata/s03/tilt.AFF\n')
    with open(os.path.join(work, 'config.yaml'), 'w') as f:
        f.write('subjects: subjects.tsv\ntool: %s\ninverse: true\nthreads: 2\n' % tool)
    mask_voxels = {s: int(numpy.count_nonzero(nibabel.load(os.path.join(work, 'data', s, 'mask.nii.gz')).get_fdata()))
                   for s in ('s01', 's02')}
    mask_voxels['s03'] = 12 * 12 * 10
    snake = [snakemake, '-s', os.path.join(workflow, 'Snakefile'), '-d', work,
             '--configfile', os.path.join(work, 'config.yaml'), '-j', '2', '-p']
    steps = ['field', 'jacobian', 'inverse']
    table_path = os.path.join(work, 'results', 'cohort.tsv')
    incomplete_path = os.path.join(work, 'results', 'cohort_incomplete.tsv')

    # 1. The whole cohort.
    status, out = run(snake)
    if not check(status == 0, 'first run: status %d\n%s' % (status, out)):
        return report(work)
    table = read_table(table_path)
    check(sorted(table) == ['s01', 's02', 's03'], 'table subjects %s' % sorted(table))
    for subject, row in table.items():
        check(row['status'] == 'ok', '%s: status %r' % (subject, row['status']))
        check_subject(work, row, subject, steps, mask_voxels)
    for subject, name in (('s01', 'inverse.FLD'), ('s02', 'inverse.FLD'), ('s03', 'inverse.AFF')):
        check(os.path.exists(os.path.join(work, 'results', subject, name)), '%s has no %s' % (subject, name))
    check(jobs_run(out) == sorted([(r, s) for r in ('field', 'jacobian') for s in ('s01', 's02', 's03')]
                                  + [('inverse', 's01'), ('inverse', 's02'), ('inverse_affine', 's03'),
                                     ('all', ''), ('table', '')]),
          'first run jobs %s' % jobs_run(out))
    # Each tool run gets the rule's threads.
    commands = re.findall(r'^\s*(OMP_NUM_THREADS=\S+) \S*nuqtransformvector ', out, re.M)
    check(commands == ['OMP_NUM_THREADS=2'] * 9, 'tool command lines: %s' % commands)

    # 2. Nothing changed: nothing to do.
    status, out = run(snake)
    check(status == 0 and 'Nothing to be done' in out and not jobs_run(out),
          'second run: status %d\n%s' % (status, out))

    # 3. One output of s02 removed: only s02's field step runs again (and the
    # table, since its JSON is new).
    def stamps():
        return {os.path.join(d, n): os.stat(os.path.join(d, n)).st_mtime_ns
                for d, _, names in os.walk(os.path.join(work, 'results')) for n in names}
    before = stamps()
    os.remove(os.path.join(work, 'results', 's02', 'field_mag.nii.gz'))
    status, out = run(snake)
    check(status == 0 and jobs_run(out) == [('all', ''), ('field', 's02'), ('table', '')],
          'run after removing s02/field_mag: status %d, jobs %s\n%s' % (status, jobs_run(out), out))
    after = stamps()
    changed = sorted(os.path.relpath(p, work) for p in before if before[p] != after.get(p))
    check(all(p.startswith('results/s02/') or p == 'results/cohort.tsv' for p in changed) and
          os.path.join(work, 'results', 's02', 'field_mag.nii.gz') in after and changed,
          'files rewritten: %s' % changed)
    previous = read_table(table_path)

    # 4. A fourth subject whose transform is missing fails alone.
    os.makedirs(os.path.join(work, 'data', 's04'))
    for name in ('ref.nii.gz', 'mask.nii.gz'):
        shutil.copy(os.path.join(work, 'data', 's01', name), os.path.join(work, 'data', 's04', name))
    with open(os.path.join(work, 'subjects.tsv'), 'a') as f:
        f.write('s04\tdata/s04/ref.nii.gz\tdata/s04/mask.nii.gz\tdata/s04/warp.FFD\n')
    status, out = run(snake + ['--keep-going'])
    check(status != 0, 'run with s04 missing a file: status 0')
    check(jobs_run(out) == sorted((r, 's04') for r in steps),
          'jobs with s04 missing a file: %s' % jobs_run(out))
    message = ('error: fail in opening transformation file %s! (No such file or directory)'
               % os.path.join(work, 'data', 's04', 'warp.FFD'))
    for step in steps:
        log = open(os.path.join(work, 'results', 's04', 'logs', step + '.log')).read()
        check(message in log.splitlines(), 's04 %s log lacks the tool message:\n%s' % (step, log))
        check('Error in rule %s:' % step in out, 'snakemake does not report the %s failure' % step)
    check(message in out.splitlines(), 'snakemake output lacks the tool message')
    check(not os.path.exists(table_path), 'the complete table is still there after the failure')
    table = read_table(incomplete_path)
    check(sorted(table) == ['s01', 's02', 's03', 's04'], 'table subjects %s' % sorted(table))
    for subject in ('s01', 's02', 's03'):
        check(table[subject] == previous[subject], '%s changed: %s' % (subject, table[subject]))
    check(table['s04']['status'] == 'missing: field, jacobian, inverse'
          and all(v == '' for k, v in table['s04'].items() if k not in ('subject', 'status')),
          's04 row: %s' % table['s04'])

    # 5. s04 taken out of the subjects table: only the table is built again,
    # and the incomplete one goes.
    with open(os.path.join(work, 'subjects.tsv')) as f:
        lines = f.readlines()
    with open(os.path.join(work, 'subjects.tsv'), 'w') as f:
        f.writelines(lines[:-1])
    status, out = run(snake)
    check(status == 0 and jobs_run(out) == [('all', ''), ('table', '')],
          'run without s04: status %d, jobs %s\n%s' % (status, jobs_run(out), out))
    check(os.path.exists(table_path) and read_table(table_path) == previous,
          'table without s04: %s' % (os.path.exists(table_path) and read_table(table_path)))
    check(not os.path.exists(incomplete_path), 'the incomplete table is still there')

    # 6. s04 back with its file: it runs and the table is complete again.
    with open(os.path.join(work, 'subjects.tsv'), 'w') as f:
        f.writelines(lines)
    shutil.copy(os.path.join(work, 'data', 's01', 'warp.FFD'), os.path.join(work, 'data', 's04', 'warp.FFD'))
    status, out = run(snake)
    check(status == 0 and jobs_run(out) == sorted([(r, 's04') for r in steps] + [('all', ''), ('table', '')]),
          'run with s04 repaired: status %d, jobs %s\n%s' % (status, jobs_run(out), out))
    table = read_table(table_path)
    check([table[s]['status'] for s in sorted(table)] == ['ok'] * 4, 'statuses %s' % table)
    if check('s04' in table, 's04 is not in the table'):
        mask_voxels['s04'] = mask_voxels['s01']
        check_subject(work, table['s04'], 's04', steps, mask_voxels)
    return report(work)


def report(work):
    if failures:
        print('\n'.join('FAILED: ' + f for f in failures))
        print('files kept in %s' % work)
        return 1
    shutil.rmtree(work)
    print('cohort workflow: all checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
