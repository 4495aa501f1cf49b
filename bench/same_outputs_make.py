#!/usr/bin/python3
"""Small inputs of bench/same_outputs.sh, written into the folder given first,
made from the reference image given second: warp.FFD (a 20 mm B-spline
covering the reference, offsets uniform in [-3, 3] mm, fixed seed), two
region images r1/r2 (the halves along x), mask.nii.gz (voxels above 0) and
small.nii.gz (every third voxel, for the slow square root)."""
import sys, numpy as np, nibabel as nib
out=sys.argv[1]; src=sys.argv[2]
img=nib.load(src); A=img.affine; sh=img.shape[:3]
corn=np.array([[i,j,k,1] for i in (0,sh[0]-1) for j in (0,sh[1]-1) for k in (0,sh[2]-1)]).T
w=(A@corn)[:3]; lo=w.min(1)-20; hi=w.max(1)+20
sp=20.0; n=np.ceil((hi-lo)/sp).astype(int)+1
rng=np.random.default_rng(7)
off=rng.uniform(-3,3,size=(n[2],n[1],n[0],3))
L=["#dimension#","3","#one to one#","1","#control grid size#",*[str(v) for v in n],"#control grid spacing#",*["%f"%sp]*3,"#offsets of the control points#"]
for z in range(n[2]):
    for y in range(n[1]):
        L.append("\t".join("%f %f %f"%tuple(off[z,y,x]) for x in range(n[0])))
    L.append("")
L+=["#quaternion qf,qb,qc,qd,qx,qy,qz#","1.000000\t0.000000\t0.000000\t0.000000\t%f\t%f\t%f"%tuple(lo)]
open(out+"/warp.FFD","w").write("\n".join(L)+"\n")
d=np.asarray(img.dataobj)
r1=np.zeros(sh,np.int16); r1[:sh[0]//2]=1; r2=(1-r1).astype(np.int16)
for nm,v in (("r1",r1),("r2",r2)):
    o=nib.Nifti1Image(v,A,img.header); o.set_data_dtype(np.int16); nib.save(o,out+"/%s.nii.gz"%nm)
m=(d>0).astype(np.int16); o=nib.Nifti1Image(m,A,img.header); o.set_data_dtype(np.int16); nib.save(o,out+"/mask.nii.gz")
# a coarser copy of the reference for the slow square root
small=nib.Nifti1Image(d[::3,::3,::3].astype(np.int16), A@np.diag([3,3,3,1]))
nib.save(small,out+"/small.nii.gz")
