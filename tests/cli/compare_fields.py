#!/usr/bin/python3
"""Checks of the peer-tool tests (tests/cli/test_cli_peers.cpp), nibabel + numpy.

  vector A B            two vector images: same dims, intent, float32 voxels,
                        grid and values
  field PREFIX V CONV   our PREFIX_x/_y/_z.nii.gz against the vector image V
                        in its convention CONV: itk (LPS: x and y change
                        sign) or ras
  same PREFIX1 PREFIX2  two sets of our component images, voxel by voxel
  deformation PREFIX D  the deformation image D (world positions in mm, RAS)
                        minus the world position of each voxel of its grid
                        equals our PREFIX components
  resampled PREFIX R    R is an image of world positions (warpinit) resampled
                        at T(p) (mrtransform): like deformation, at the voxels
                        whose T(p) lies half a voxel or more inside R's grid
                        (the resampler pads beyond that)
  matrix A B            two 4x4 text matrices ("#" comments), entry by entry
                        within 1e-5
  same PREFIX1 PREFIX2 TOL  as same, with the tolerance TOL mm

Several checks may be given in one call, separated by "--". Each prints its
figures; a check fails when a value differs by 1e-4 mm or more, a header or
grid differs, or the field moves nothing (a comparison of two empty fields
proves nothing). The exit status is 1 when any check failed.
"""
import sys

import nibabel as nib
import numpy as np

TOL = 1e-4
GRID_TOL = 1e-4
MOVES = 0.1  # mm: the fields of the tests move some voxel at least this far


def load(name):
    img = nib.load(name)
    return img, np.asarray(img.dataobj, dtype=np.float64)


def vectors(img, v):
    """(nx, ny, nz, 3) of a 5-D (nx, ny, nz, 1, 3) or 4-D (nx, ny, nz, 3) image."""
    if v.ndim == 5 and v.shape[3] == 1 and v.shape[4] == 3:
        return v[:, :, :, 0, :]
    if v.ndim == 4 and v.shape[3] == 3:
        return v
    fail('%s: not a 3-component vector image (shape %s)' % (img.get_filename(), v.shape))


def components(prefix):
    imgs = [load('%s_%s.nii.gz' % (prefix, a)) for a in 'xyz']
    return imgs[0][0], np.stack([v for _, v in imgs], -1)


class Different(Exception):
    pass


def fail(why):
    raise Different(why)


def same_grid(a, b):
    if a.shape[:3] != b.shape[:3]:
        fail('grid sizes %s and %s' % (a.shape[:3], b.shape[:3]))
    d = np.abs(a.affine - b.affine).max()
    if not d < GRID_TOL:
        fail('grids differ by %.3g\n%s\n%s' % (d, a.affine, b.affine))


def compare(what, a, b, tol=TOL):
    diff = float(np.abs(a - b).max())
    moved = float(np.linalg.norm(b, axis=-1).max())
    print('%s: max difference %.3g mm, largest displacement %.3g mm' % (what, diff, moved))
    if not diff < tol:
        fail('values')
    if not moved > MOVES:
        fail('the field moves nothing')


def check(cmd, args):
    if cmd == 'vector':
        (a, va), (b, vb) = load(args[0]), load(args[1])
        ha, hb = a.header, b.header
        for key in ('dim', 'intent_code', 'datatype'):
            # dim: only the entries in use (dim[0] of them) count
            ka, kb = [h[key][:h['dim'][0] + 1] if key == 'dim' else h[key] for h in (ha, hb)]
            print('%s: %s / %s' % (key, ka, kb))
            if not np.array_equal(ka, kb):
                fail(key)
        if ha['datatype'] != 16:
            fail('voxels are not float32')
        same_grid(a, b)
        compare('vectors', vectors(a, va), vectors(b, vb))
    elif cmd == 'field':
        ref, ours = components(args[0])
        img, v = load(args[1])
        v = vectors(img, v)
        if args[2] == 'itk':
            v = v * np.array([-1.0, -1.0, 1.0])
        same_grid(ref, img)
        compare('field', ours, v)
    elif cmd == 'same':
        ref1, f1 = components(args[0])
        ref2, f2 = components(args[1])
        same_grid(ref1, ref2)
        compare('components', f1, f2, float(args[2]) if len(args) > 2 else TOL)
    elif cmd == 'resampled':
        ref, ours = components(args[0])
        img, v = load(args[1])
        v = vectors(img, v)
        same_grid(ref, img)
        index = np.stack(np.meshgrid(*[np.arange(n) for n in v.shape[:3]], indexing='ij'), -1)
        position = index @ img.affine[:3, :3].T + img.affine[:3, 3]
        inv = np.linalg.inv(img.affine)
        target = (position + ours) @ inv[:3, :3].T + inv[:3, 3]
        inside = np.all((target >= 0.5) & (target <= np.array(v.shape[:3]) - 1.5), axis=-1)
        print('%d of %d voxels map half a voxel inside the grid' % (inside.sum(), inside.size))
        if inside.sum() < inside.size // 4:
            fail('too few voxels map inside the grid')
        compare('resampled - position', ours[inside], (v - position)[inside])
    elif cmd == 'matrix':
        a, b = (np.loadtxt(name, comments='#') for name in args[:2])
        diff = float(np.abs(a - b).max())
        print('matrix: max difference %.3g\n%s\n%s' % (diff, a, b))
        if a.shape != (4, 4) or b.shape != (4, 4) or not diff < 1e-5:
            fail('matrices')
    elif cmd == 'deformation':
        ref, ours = components(args[0])
        img, v = load(args[1])
        v = vectors(img, v)
        same_grid(ref, img)
        index = np.stack(np.meshgrid(*[np.arange(n) for n in v.shape[:3]], indexing='ij'), -1)
        position = index @ img.affine[:3, :3].T + img.affine[:3, 3]
        compare('deformation - position', ours, v - position)
    else:
        fail('unknown check ' + cmd)


failed = 0
words = sys.argv[1:]
while words:
    n = words.index('--') if '--' in words else len(words)
    check_words, words = words[:n], words[n + 1:]
    print(' '.join(check_words))
    try:
        check(check_words[0], check_words[1:])
    except Different as why:
        print('DIFFERENT: %s' % why)
        failed = 1
sys.exit(failed)
