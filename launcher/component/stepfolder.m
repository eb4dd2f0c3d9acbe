function outdir = stepfolder(folder, outdir, title)
%STEPFOLDER The folder that a step of the calibration window writes plane
%files to.
%   OUTDIR = STEPFOLDER(FOLDER, OUTDIR, TITLE) is OUTDIR as given, or the
%   folder chosen in a dialog titled TITLE when OUTDIR is empty ('' when the
%   dialog is cancelled).  A relative name lies beside the plane folder
%   FOLDER; the plane folder itself is refused (the plane files written must
%   not replace the ones read).

  if isempty(outdir)
    outdir = uigetdir(fileparts(folder), title);
    if ~ischar(outdir)
      outdir = '';
      return;
    end
  end
  outdir = strtrim(outdir);
  if isempty(regexp(outdir, '^([/\\~]|[A-Za-z]:)', 'once'))
    outdir = fullfile(fileparts(folder), outdir);
  end
  [ok, info] = fileattrib(outdir);
  if ok && isfield(info, 'Name') && ~isempty(info.Name)
    outdir = info.Name;
  end
  if strcmp(outdir, folder)
    error('Torvane:folder', ['the plane files written need a folder of their own, not the ' ...
                             'plane folder %s'], folder);
  end
end
