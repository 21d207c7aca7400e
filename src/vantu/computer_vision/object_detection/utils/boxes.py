"""Detection boxes on images.

A detection record holds its box as pixel coordinates "xmin", "ymin",
"xmax" and "ymax" (the corners; max excluded), besides "class" and whatever
else the algorithm reports.
"""

BOX_FIELDS = ("xmin", "ymin", "xmax", "ymax")


def crop(image, detection):
    """The part of ``image`` (an array of rows, such as a numpy image) inside
    the detection's box, clipped to the image. A box outside the image gives
    an empty crop; a record without the box fields raises ``KeyError``."""
    xmin, ymin, xmax, ymax = (int(round(float(detection[k]))) for k in BOX_FIELDS)
    height, width = image.shape[:2]
    xmin, xmax = max(0, min(xmin, width)), max(0, min(xmax, width))
    ymin, ymax = max(0, min(ymin, height)), max(0, min(ymax, height))
    return image[ymin : max(ymin, ymax), xmin : max(xmin, xmax)]
