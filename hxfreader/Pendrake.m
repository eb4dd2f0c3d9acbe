%PENDRAKE Read an HXF image: complex pixels and an optional byte mask.
%   IMG = PENDRAKE(FILENAME) reads the HXF file FILENAME and returns its image
%   as a rows x columns complex double matrix (the file's single-precision
%   pixels).
%
%   [IMG, MASK] = PENDRAKE(FILENAME) also returns the mask as a rows x columns
%   uint8 matrix (all ones when the file has none).
%
%   An error is raised for a header that describes no image ("Invalid header
%   in HXF file"), a file shorter than the blocks its header announces
%   ("Problem reading image/mask from HXF file") and an image that does not
%   fit in memory ("Not enough memory to read HXF file").
%
%   Example:
%     [img, mask] = Pendrake('image.hxf');
%     imagesc(angle(img));
%
%   See also MIRELUND.
