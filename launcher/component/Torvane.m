function Torvane(varargin)
%TORVANE The calibration window of the fringe phase-to-height calibration.
%   TORVANE opens one window in which a calibration engineer builds the
%   per-pixel calibration tables from the plane files of a folder (with the
%   plug-in Mirelund), checks their quality in millimetres (coftool validate
%   and sweep), looks at HXF measurement images (with the plug-in Pendrake)
%   and turns phase maps into height maps with the current table.
%
%   The Torvane program runs it when it is started without arguments; the
%   program's console commands (calibrate, read, help) do not come here.

  if nargin > 0
    error('Torvane:usage', ['the calibration window takes no arguments; ' ...
                            'run "Torvane help" for the console commands']);
  end
  needed = {'Mirelund', 'Pendrake', 'readcof', 'readnpy', 'writenpy', 'readtiffmap'};
  missing = {};
  for k = 1:numel(needed)
    if exist(needed{k}, 'file') == 0
      missing{end + 1} = needed{k}; %#ok<AGROW>
    end
  end
  if ~isempty(missing)
    error('Torvane:path', 'cannot find %s on the MATLAB path', strjoin(missing, ', '));
  end
  calibrationwindow();
end
