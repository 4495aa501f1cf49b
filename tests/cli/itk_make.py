#!/usr/bin/python3
"""ITK transform files for the peer tests (tests/cli/test_cli_itk.cpp).

Usage: itk_make.py DIR, in a folder already filled by bench/compare_make.py
(ref.nii, affine_tp.txt, bspline_tp.txt). Writes, from the same numbers:

- affine.tfm, affine_float.tfm, versor.tfm, translation.tfm, offset.tfm
  (MatrixOffsetTransformBase): kinds plastimatch or MRtrix3 read;
- euler.tfm, euler_zyx.tfm, similarity.tfm with euler_tp.txt,
  euler_zyx_tp.txt, similarity_tp.txt: the same transforms for transformix;
- bspline.tfm: bspline_tp.txt as an ITK BSplineTransform (elastix lists its
  GridDirection column by column, ITK's FixedParameters row by row);
- composite.tfm: a CompositeTransform listing that B-spline, then the affine
  of affine_tp.txt; chain_tp.txt: the B-spline with affine_tp.txt as its
  initial transform, which elastix applies first.
"""
import sys

import numpy as np

out = sys.argv[1]


def tp(name):
    """The (key values...) lines of an elastix parameter file as a dict."""
    d = {}
    for line in open('%s/%s' % (out, name)):
        line = line.strip()
        if line.startswith('(') and line.endswith(')'):
            words = line[1:-1].split()
            d[words[0]] = words[1:]
    return d


def nums(values):
    return ' '.join('%.17g' % float(v) for v in values)


def tfm(name, transforms):
    """transforms: (kind, parameters, fixed parameters); more than one makes
    a CompositeTransform."""
    lines = ['#Insight Transform File V1.0']
    n = 0
    if len(transforms) > 1:
        lines += ['#Transform 0', 'Transform: CompositeTransform_double_3_3']
        n = 1
    for kind, p, f in transforms:
        lines += ['#Transform %d' % n, 'Transform: %s' % kind,
                  'Parameters: %s' % nums(p), 'FixedParameters: %s' % nums(f)]
        n += 1
    open('%s/%s' % (out, name), 'w').write('\n'.join(lines) + '\n')


# elastix's lines of the reference grid, shared by every parameter file here.
GRID = [l for l in open(out + '/affine_tp.txt').read().split('\n')
        if l.split(' ')[0] not in ('(Transform', '(NumberOfParameters', '(TransformParameters',
                                   '(CenterOfRotationPoint', '')]


def elastix_tp(name, transform, params, centre, extra=()):
    lines = ['(Transform "%s")' % transform, '(NumberOfParameters %d)' % len(params),
             '(TransformParameters %s)' % nums(params), '(CenterOfRotationPoint %s)' % nums(centre)]
    open('%s/%s' % (out, name), 'w').write('\n'.join(lines + list(extra) + GRID) + '\n')


centre = [4.0, -6.0, 8.0]
affine = [1.1, 0.1, 0, -0.05, 0.95, 0.2, 0.02, 0, 1.05, 3, -2, 1.5]
tfm('affine.tfm', [('AffineTransform_double_3_3', affine, [10, -5, 2])])
tfm('affine_float.tfm', [('AffineTransform_float_3_3', affine, [10, -5, 2])])
tfm('offset.tfm', [('MatrixOffsetTransformBase_double_3_3', affine, [10, -5, 2])])
tfm('versor.tfm', [('VersorRigid3DTransform_double_3_3', [0.1, -0.05, 0.2, 1, 2, -3], centre)])
tfm('translation.tfm', [('TranslationTransform_double_3_3', [1.5, -2, 3], [])])

euler = [0.1, -0.2, 0.3, 1, 2, -3]
tfm('euler.tfm', [('Euler3DTransform_double_3_3', euler, centre)])
elastix_tp('euler_tp.txt', 'EulerTransform', euler, centre, ['(ComputeZYX "false")'])
tfm('euler_zyx.tfm', [('Euler3DTransform_double_3_3', euler, centre + [1])])
elastix_tp('euler_zyx_tp.txt', 'EulerTransform', euler, centre, ['(ComputeZYX "true")'])
similarity = [0.1, -0.05, 0.2, 1, 2, -3, 1.1]
tfm('similarity.tfm', [('Similarity3DTransform_double_3_3', similarity, centre)])
elastix_tp('similarity_tp.txt', 'SimilarityTransform', similarity, centre)

b = tp('bspline_tp.txt')
direction = np.array([float(v) for v in b['GridDirection']]).reshape(3, 3).T
bspline = ('BSplineTransform_double_3_3', [float(v) for v in b['TransformParameters']],
           [float(v) for v in b['GridSize'] + b['GridOrigin'] + b['GridSpacing']] + list(direction.ravel()))
tfm('bspline.tfm', [bspline])
a = tp('affine_tp.txt')
tfm('composite.tfm', [bspline, ('AffineTransform_double_3_3', [float(v) for v in a['TransformParameters']],
                                [float(v) for v in a['CenterOfRotationPoint']])])
text = open(out + '/bspline_tp.txt').read().replace(
    '(InitialTransformParametersFileName "NoInitialTransform")',
    '(InitialTransformParametersFileName "affine_tp.txt")')
open(out + '/chain_tp.txt', 'w').write(text)
