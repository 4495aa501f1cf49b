"""The cohort table: one row a subject, gathered from the -stats JSON files
of its steps (Python standard library only).

Columns: subject, status, then for each step the figures of its block in
the JSON ("field", "jacobian", "inverse"), nested keys joined with "_"
(field_mean, jacobian_folding_voxels, inverse_consistency_p99), and the
step's wall_seconds (field_wall_seconds). Values are copied as the tool
wrote them; a value the tool left out or wrote as null is an empty cell.
status is "ok", or says which steps have no result: "missing: field,
jacobian" (no JSON: the step failed or has not run), "unreadable: inverse"
(not a JSON object), "failed: field" (the JSON reports a nonzero status).
"""
import json
import os

# The keys each step's block holds, in the order the tool writes them; keys
# a newer tool adds are appended after these.
KNOWN_KEYS = {
    'field': ['W', 'mean', 'std', 'max', 'min'],
    'jacobian': ['mean', 'std', 'min', 'max', 'voxels', 'atrophy',
                 'folding_voxels', 'folding_percent'],
    'inverse': ['mode', 'consistency_mean', 'consistency_p99', 'consistency_max',
                'consistency_unconverged'],
}


def _flatten(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            _flatten(prefix + '_' + key, item, out)
    else:
        out[prefix] = value


def _cell(value):
    if value is None:
        return ''
    if isinstance(value, bool):
        return 'true' if value else 'false'
    if isinstance(value, list):
        value = ' '.join(_cell(v) for v in value)
    return ' '.join(str(value).split())


def _read_step(path, step):
    """(figures, problem): the step's columns from its JSON, or why not."""
    if not os.path.exists(path):
        return {}, 'missing'
    try:
        with open(path) as f:
            # Numbers stay the text the tool wrote, so the table shows
            # exactly the JSON's figures.
            data = json.load(f, parse_float=str, parse_int=str)
    except (OSError, ValueError):
        return {}, 'unreadable'
    if not isinstance(data, dict):
        return {}, 'unreadable'
    figures = {}
    _flatten(step, data.get(step, {}), figures)
    figures[step + '_wall_seconds'] = data.get('wall_seconds')
    status = data.get('status', '0')
    return figures, None if str(status) == '0' else 'failed'


def gather(subjects, steps, results):
    """Header and rows of the table for subjects x steps under results/."""
    columns = ['subject', 'status']
    for step in steps:
        columns += [step + '_' + key for key in KNOWN_KEYS.get(step, [])]
        columns.append(step + '_wall_seconds')
    rows = []
    for subject in subjects:
        row = {'subject': subject}
        problems = {}
        for step in steps:
            path = os.path.join(results, subject, step + '.json')
            figures, problem = _read_step(path, step)
            if problem:
                problems.setdefault(problem, []).append(step)
            for key in figures:
                if key not in columns:
                    columns.append(key)
            row.update(figures)
        row['status'] = '; '.join(
            '%s: %s' % (problem, ', '.join(which))
            for problem, which in problems.items()) or 'ok'
        rows.append(row)
    return columns, rows


def write_table(subjects, steps, results, out_path):
    """Writes the table through a temporary name; returns the rows whose
    status is not "ok" as (subject, status)."""
    columns, rows = gather(subjects, steps, results)
    tmp = out_path + '.tmp'
    with open(tmp, 'w') as f:
        f.write('\t'.join(columns) + '\n')
        for row in rows:
            f.write('\t'.join(_cell(row.get(c)) for c in columns) + '\n')
    os.replace(tmp, out_path)
    return [(row['subject'], row['status']) for row in rows if row['status'] != 'ok']
