#!/usr/bin/python3
"""Writes a synthetic cohort for the cohort workflow.

Usage: make_cohort.py OUT N [--size NX NY NZ] [--spacing MM] [--seed S]
                             [--amplitude MM] [--control-spacing MM]

For each of the N subjects s01, s02, ... it writes into OUT/data/SUBJECT/:

- ref.nii.gz: an int16 head-like ellipsoid on a grid of NX x NY x NZ voxels
  of MM mm (default 24 x 24 x 18, 2 mm), qform only, its centre moved a few
  mm from world 0 per subject;
- mask.nii.gz: a uint8 ellipsoid inside it ("brain");
- warp.FFD: a smooth random B-spline deformation (control spacing 10 mm,
  one ring of nodes beyond the image) with offsets up to --amplitude mm
  (default 2) plus a shrink of 0 to 1 % along each axis about the image centre, so the
  Jacobian inside the mask sits below 1 as in an atrophy study.

and OUT/subjects.tsv listing them, with paths relative to OUT. The same
seed gives the same files.
"""
import argparse
import math
import os

import nibabel as nib
import numpy as np


def smooth(a, passes):
    # A few [1 2 1]/4 passes along each axis: neighbouring nodes move
    # together, so the deformation stays smooth and far from folding.
    for _ in range(passes):
        for axis in range(3):
            a = 0.25 * np.roll(a, 1, axis) + 0.5 * a + 0.25 * np.roll(a, -1, axis)
    return a


def write_subject(folder, rng, size, spacing, amplitude, control_spacing):
    os.makedirs(folder, exist_ok=True)
    size = np.array(size)
    centre_world = rng.uniform(-5.0, 5.0, 3)
    aff = np.diag([spacing, spacing, spacing, 1.0])
    aff[:3, 3] = centre_world - (size - 1) / 2.0 * spacing

    # Voxel positions relative to the centre, in mm.
    grids = np.meshgrid(*[(np.arange(n) - (n - 1) / 2.0) * spacing for n in size],
                        indexing='ij')
    radii = (size - 1) / 2.0 * spacing
    r_head = sum((g / (0.9 * r)) ** 2 for g, r in zip(grids, radii))
    r_brain = sum((g / (0.7 * r)) ** 2 for g, r in zip(grids, radii))
    ref = np.where(r_head <= 1.0, 300, 0) + np.where(r_brain <= 1.0, 500, 0)
    ref = (ref + rng.normal(0.0, 10.0, ref.shape)).astype(np.int16)
    mask = (r_brain <= 1.0).astype(np.uint8)
    for name, data in (('ref.nii.gz', ref), ('mask.nii.gz', mask)):
        img = nib.Nifti1Image(data, None)
        img.set_qform(aff, code=1)
        img.set_sform(None, code=0)
        nib.save(img, os.path.join(folder, name))

    # Control grid on the world axes, node 0 one spacing below the image.
    lo = aff[:3, 3]
    hi = lo + (size - 1) * spacing
    s = control_spacing
    node0 = np.floor(lo) - s
    n = [int(math.ceil((hi[a] - node0[a]) / s)) + 2 for a in range(3)]
    off = smooth(rng.normal(0.0, 1.0, (n[2], n[1], n[0], 3)), 2)
    off *= amplitude / max(np.abs(off).max(), 1e-12)
    shrink = rng.uniform(0.0, 0.01)
    for a in range(3):
        # Node positions along axis a, in the (z, y, x) layout of off.
        pos = node0[a] + s * np.arange(n[a])
        shape = [1, 1, 1]
        shape[2 - a] = n[a]
        off[..., a] += -shrink * (pos - centre_world[a]).reshape(shape)

    lines = ['#dimension#', '3', '#one to one#', '1', '#control grid size#']
    lines += ['%d' % v for v in n] + ['#control grid spacing#'] + ['%15f' % s] * 3
    lines += ['#offsets of the control points#']
    for z in range(n[2]):
        for y in range(n[1]):
            lines.append('\t'.join(' '.join('%f' % v for v in off[z, y, x])
                                   for x in range(n[0])))
        lines.append('')
    lines += ['#quaternion qf,qb,qc,qd,qx,qy,qz#',
              '1.000000\t 0.000000\t0.000000\t0.000000\t %f\t%f\t%f' % tuple(node0)]
    with open(os.path.join(folder, 'warp.FFD'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


def main():
    parser = argparse.ArgumentParser(description='Writes a synthetic cohort.')
    parser.add_argument('out')
    parser.add_argument('n', type=int)
    parser.add_argument('--size', type=int, nargs=3, default=[24, 24, 18])
    parser.add_argument('--spacing', type=float, default=2.0)
    parser.add_argument('--seed', type=int, default=20261213)
    parser.add_argument('--amplitude', type=float, default=2.0)
    parser.add_argument('--control-spacing', type=float, default=10.0)
    args = parser.parse_args()
    if args.n < 1 or min(args.size) < 2 or args.spacing <= 0 or args.control_spacing <= 0:
        parser.error('N must be 1 or more, sizes 2 or more, spacings above 0')

    rng = np.random.RandomState(args.seed)
    rows = ['subject\treference\tmask\ttransforms']
    for i in range(1, args.n + 1):
        subject = 's%02d' % i
        rel = os.path.join('data', subject)
        write_subject(os.path.join(args.out, rel), rng, args.size, args.spacing,
                      args.amplitude, args.control_spacing)
        rows.append('\t'.join([subject, rel + '/ref.nii.gz', rel + '/mask.nii.gz',
                               rel + '/warp.FFD']))
    with open(os.path.join(args.out, 'subjects.tsv'), 'w') as f:
        f.write('\n'.join(rows) + '\n')


if __name__ == '__main__':
    main()
