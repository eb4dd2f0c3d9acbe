function ripplestep(fig, what, outdir, replace)
%RIPPLESTEP The ripple of the calibration window FIG: the phase ripple locked
%to the fringe that a projector and camera that are not linear make.
%   RIPPLESTEP(FIG, 'measure') runs coftool ripple on the open plane folder
%   (the chosen surface terms, harmonics 1 to 4) as long work of the window,
%   its corrected plane files into the work's private folder, which goes with
%   it: nothing is written.  The Quality panel's line shows the largest
%   significant harmonic in rad and mm, or "not significant"; the view shows
%   every harmonic.
%   RIPPLESTEP(FIG, 'correct', OUTDIR) writes the corrected plane files (and
%   ripple.json) to OUTDIR, a folder the user chose (empty: a dialog asks; a
%   folder with plane files is replaced only after a question), opens it with
%   the table's size and settings as they were, and builds the table from it.

  if nargin < 3
    outdir = '';
  end
  if nargin < 4
    replace = false;
  end
  state = getappdata(fig, 'state');
  ui = getappdata(fig, 'ui');
  actions = getappdata(fig, 'TorvaneActions');
  if isempty(state.folder) || isempty(state.planes)
    error('Torvane:ripple', 'choose a folder with plane files first');
  end
  folder = state.folder;
  items = get(ui.intp, 'String');
  settings = {'--intp', items{get(ui.intp, 'Value')}, '--planes', sprintf('%d', numel(state.planes))};
  if strcmp(what, 'measure')
    [result, output] = actions.work('ripple', @(job) [{folder, fullfile(job, 'corrected')}, settings], ...
                                    'measuring the ripple', folder);
    if isempty(result)
      actions.say('The ripple measurement was stopped', 'warning');
      return;
    end
    % (The corrected files went to the work's folder, which is gone.)
    lines = regexp(output, '\n', 'split');
    actions.say(strjoin(lines(cellfun(@isempty, regexp(lines, '^wrote ', 'once'))), ...
                        sprintf('\n')), 'auto');
    showRipple(fig, result, folder, false);
    return;
  end

  outdir = stepfolder(folder, outdir, 'The folder for the plane files without the ripple');
  if isempty(outdir)
    return;
  end
  if exist(fullfile(outdir, 'plane1.txt'), 'file') == 2 && ~replace
    actions.ask(sprintf(['%s already holds plane files.\nReplace them with the plane files ' ...
                         'without the ripple?'], outdir), ...
                @() actions.guarded(@() ripplestep(fig, 'correct', outdir, true)), ...
                sprintf('The plane files of %s were kept', outdir));
    return;
  end
  [result, output] = actions.work('ripple', [{folder, outdir}, settings], ...
                                  'taking the ripple out of the plane files', folder);
  if isempty(result)
    actions.say('The ripple correction was stopped', 'warning');
    return;
  end
  actions.say(output, 'auto');
  sizes = {get(ui.width, 'String'), get(ui.height, 'String')};
  actions.setFolder(outdir);
  state = getappdata(fig, 'state');
  if ~strcmp(state.folder, outdir)
    return;
  end
  set(ui.width, 'String', sizes{1});
  set(ui.height, 'String', sizes{2});
  showRipple(fig, result, folder, true);
  actions.say(sprintf(['Plane files without the ripple in %s; phase maps measured for this table ' ...
                       'need the same correction (coftool apply --ripple %s)'], outdir, ...
                      fullfile(outdir, 'ripple.json')), 'info');
  actions.build();
end

% The Quality panel's line and the view of every harmonic.
function showRipple(fig, result, folder, takenOut)
  ui = getappdata(fig, 'ui');
  actions = getappdata(fig, 'TorvaneActions');
  harmonics = result.harmonics;
  if ~iscell(harmonics)
    harmonics = num2cell(harmonics);
  end
  rows = cell(numel(harmonics), 6);
  largest = [];
  biggest = 0;
  for k = 1:numel(harmonics)
    h = harmonics{k};
    if ~h.determined
      rows(k, :) = {h.k, 'not determined', '-', '-', '-', 'no'};
      continue;
    end
    rows(k, :) = {h.k, sprintf('%.4f', h.amplitude_rad), sprintf('%.4f', h.amplitude_sigma_rad), ...
                  millimetres(h.amplitude_mm), sprintf('%.2g', h.p_value), yesNo(h.significant)};
    biggest = max(biggest, h.amplitude_rad);
    if h.significant && (isempty(largest) || h.amplitude_rad > largest.amplitude_rad)
      largest = h;
    end
  end
  if isempty(largest)
    line = 'not significant';
    why = sprintf('the largest harmonic, %.4f rad, is within the noise', biggest);
    colour = [0 0.45 0];
  else
    line = sprintf('%.4f rad, %s mm at k = %d', largest.amplitude_rad, ...
                   millimetres(largest.amplitude_mm), largest.k);
    if takenOut
      line = sprintf('taken out: %.4f rad at k = %d', largest.amplitude_rad, largest.k);
      colour = [0 0.45 0];
    end
    why = 'the largest significant harmonic: Correct... takes the ripple out before the build';
    colour = [0.75 0.42 0];
    if takenOut
      colour = [0 0.45 0];
    end
  end
  set(ui.rippleText, 'String', line, 'ForegroundColor', colour, 'TooltipString', why);
  actions.view(sprintf('The ripple locked to the fringe in %s: %s', folder, line));
  set(ui.rippleText, 'String', line);
  uicontrol('Parent', fig, 'Style', 'text', 'Units', 'normalized', ...
            'Position', actions.area([0 0.88 1 0.05]), 'HorizontalAlignment', 'left', ...
            'Tag', 'ViewNote', 'BackgroundColor', [0.94 0.94 0.94], ...
            'FontSize', get(ui.validate, 'FontSize'), ...
            'String', ['Harmonics of the wrapped phase, pooled over the planes; significant: ' ...
                       'p below 0.001 shared among them']);
  uitable('Parent', fig, 'Units', 'normalized', 'Position', actions.area([0 0.4 0.62 0.48]), ...
          'Data', rows, 'Tag', 'ViewRippleTable', 'RowName', [], 'ColumnName', ...
          {'k', 'amplitude (rad)', 'uncertainty', 'size (mm)', 'p', 'significant'}, ...
          'ColumnWidth', {40, 110, 90, 80, 70, 80}, 'FontSize', get(ui.validate, 'FontSize') - 1);
  setappdata(fig, 'ripple', result);
end

function text = millimetres(value)
  if isempty(value) || ~isnumeric(value) || ~isfinite(value)
    text = '-';
  else
    text = sprintf('%.3f', abs(value));
  end
end

function text = yesNo(value)
  if value
    text = 'yes';
  else
    text = 'no';
  end
end
