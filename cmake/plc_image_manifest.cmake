# cmake -DIMAGE=<file> -P plc_image_manifest.cmake: writes <file>.manifest, which plc-host
# checks before it hands the image to the dynamic loader.
file(SIZE ${IMAGE} size)
file(SHA256 ${IMAGE} digest)
file(WRITE ${IMAGE}.manifest "plc-image-manifest 1\nsize ${size}\nsha256 ${digest}\n")
