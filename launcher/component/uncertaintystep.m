function uncertaintystep(fig, what, varargin)
%UNCERTAINTYSTEP How sure each height is, in the calibration window.
%   UNCERTAINTYSTEP(FIG, 'controls') adds the step's buttons to the window
%   FIG: "Drift check..." under Validate in Quality, "Sigma, range" and
%   "Measure..." in Measurement, and the actions uncertaintyMaps(),
%   drift(folder, tolerance) and measure(recordings, fringes, folder) to its
%   'TorvaneActions'.
%   UNCERTAINTYSTEP(FIG, 'afterApply') shows, after Apply, the uncertainty
%   and range maps beside the height map when the table's uncertainty model
%   (TABLE.unc) lies beside it.
%   UNCERTAINTYSTEP(FIG, 'maps', MAKE) shows them; with MAKE true a missing
%   model is made first (coftool uncertainty, into TABLE.unc: the one file
%   this step writes beside the planes, on the button's click).
%   UNCERTAINTYSTEP(FIG, 'drift', FOLDER, TOLERANCE) checks re-measured
%   planes against the table (coftool drift) and shows the verdict.
%   UNCERTAINTYSTEP(FIG, 'measure', RECORDINGS, FRINGES, FOLDER) runs
%   coftool measure into FOLDER and shows the height map it wrote.
%
%   Every coftool run is long work of its own (windowjob, through the
%   window's runJob): the window draws its progress, Stop ends it, and its
%   outputs go to the job's private folder unless the user chose a folder.

  switch what
    case 'controls'
      addControls(fig);
    case 'afterApply'
      if exist(modelPath(fig), 'file') == 2
        showMaps(fig, false);
      end
    case 'maps'
      showMaps(fig, varargin{:});
    case 'drift'
      drift(fig, varargin{:});
    case 'measure'
      measure(fig, varargin{:});
    otherwise
      error('uncertaintystep:usage', 'unknown request %s', what);
  end
end

% ---------------------------------------------------------------- controls

function addControls(fig)
  ui = getappdata(fig, 'ui');
  actions = getappdata(fig, 'TorvaneActions');
  % Placed from the neighbouring buttons, so that the step follows the
  % panels' layout: Drift check under Validate, the two Measurement buttons
  % above Profile.
  v = get(ui.validate, 'Position');
  ui.drift = uicontrol('Parent', ui.qualityPanel, 'Style', 'pushbutton', 'String', 'Drift check...', ...
                       'Units', 'normalized', 'Position', [v(1), v(2) - 1.1 * v(4), v(3), v(4)], ...
                       'FontSize', actions.points(10), 'Tag', 'DriftCheck', 'BusyAction', 'cancel', 'TooltipString', ...
                       're-measured reference planes against the table: bias, tilt, rms, verdict');
  p = get(ui.profile, 'Position');
  step = p(4) * 33 / 28;
  ui.uncertainty = uicontrol('Parent', ui.measurePanel, 'Style', 'pushbutton', ...
                             'String', 'Sigma, range', 'Units', 'normalized', ...
                             'Position', [p(1), p(2) + step, p(3), p(4)], 'FontSize', actions.points(8), ...
                             'Tag', 'UncertaintyMaps', 'BusyAction', 'cancel', 'TooltipString', ...
                             ['the uncertainty and range maps of the last Apply (mm); makes ' ...
                              'the table''s uncertainty model when it is missing']);
  ui.measureOne = uicontrol('Parent', ui.measurePanel, 'Style', 'pushbutton', ...
                            'String', 'Measure...', 'Units', 'normalized', ...
                            'Position', [p(1), p(2) + 2 * step, p(3), p(4)], 'FontSize', actions.points(9), ...
                            'Tag', 'MeasureOne', 'BusyAction', 'cancel', 'TooltipString', ...
                            'decode, correct and apply recordings in one go, into a folder you choose');
  setappdata(fig, 'ui', ui);
  set(ui.drift, 'Callback', @(h, e) actions.guarded(@() drift(fig, '', [])));
  set(ui.uncertainty, 'Callback', @(h, e) actions.guarded(@() showMaps(fig, true)));
  set(ui.measureOne, 'Callback', @(h, e) actions.guarded(@() measure(fig, {}, '', '')));
  actions.uncertaintyMaps = @() actions.guarded(@() showMaps(fig, true));
  actions.drift = @(folder, tolerance) actions.guarded(@() drift(fig, folder, tolerance));
  actions.measure = @(files, fringes, folder) actions.guarded(@() measure(fig, files, fringes, folder));
  setappdata(fig, 'TorvaneActions', actions);
end

% The table's uncertainty model: its path with 'cof' replaced by 'unc'.
function unc = modelPath(fig)
  actions = getappdata(fig, 'TorvaneActions');
  state = getappdata(fig, 'state');
  cof = state.heightTable;
  if isempty(cof)
    cof = actions.tablePath();
  end
  unc = [cof(1:end - min(3, numel(cof))) 'unc'];
end

function tool = coftool()
  here = fileparts(mfilename('fullpath'));
  tool = fullfile(fileparts(here), 'coftool');
  if ispc
    tool = [tool '.exe'];
  end
  if exist(tool, 'file') ~= 2
    error('Torvane:coftool', 'coftool is missing: %s', tool);
  end
end

% Runs coftool as long work; returns the finished job (its private folder is
% removed when the caller's cleanup runs).  An exit status among verdicts is a
% result, not a failure.
function job = work(fig, makeArgv, folder, stage, verdicts)
  actions = getappdata(fig, 'TorvaneActions');
  job = actions.runJob(makeArgv, folder, ...
                       @(job) actions.progress(NaN, sprintf('%s (%.0f s)', stage, toc(job.started))));
  if job.stopped
    windowjob('finish', job);
    error('Torvane:stopped', '%s was stopped', stage);
  end
  if job.status ~= 0 && ~any(job.status == verdicts)
    windowjob('finish', job);
    actions.say(job.output, 'error');
    error('Torvane:coftool', '%s failed (exit status %d)', stage, job.status);
  end
  actions.progress(1, sprintf('%s: done in %.1f s', stage, job.seconds));
end

% ---------------------------------------------------------------- maps

function showMaps(fig, make)
  actions = getappdata(fig, 'TorvaneActions');
  state = getappdata(fig, 'state');
  if isempty(state.height) || isempty(state.phase)
    error('Torvane:height', 'apply the table to a phase map first');
  end
  cof = state.heightTable;
  unc = modelPath(fig);
  tool = coftool();
  actions.busy(true, 'The uncertainty and range maps ...');
  idle = onCleanup(@() actions.busy(false, ''));
  if exist(unc, 'file') ~= 2
    if ~make
      return;
    end
    if isempty(state.folder) || isempty(state.planes)
      error('Torvane:uncertainty', ['%s is missing and no plane folder is open to make it from ' ...
                                    '(coftool uncertainty)'], unc);
    end
    ui = getappdata(fig, 'ui');
    intp = str2double(get(ui.intp, 'String'){get(ui.intp, 'Value')});
    job = work(fig, @(f) {tool, 'uncertainty', state.folder, cof, '--intp', sprintf('%d', intp)}, ...
               state.folder, 'the uncertainty model', []);
    windowjob('finish', job);
    actions.say(job.output, 'auto');
    actions.say(sprintf('Uncertainty model written to %s', unc), 'info');
  end
  calls = getappdata(fig, 'calls');
  phase = state.phase;
  % The ripple of the table's plane files comes out as Apply takes it out.
  ripple = actions.rippleArgs(cof);
  makeArgv = @(f) [privateApply(calls, phase, tool, cof, unc, f), ripple];
  job = work(fig, makeArgv, fileparts(cof), 'coftool apply --sigma --range', []);
  done = onCleanup(@() windowjob('finish', job));
  sigma = calls.readnpy(fullfile(job.folder, 'sigma.npy'));
  outside = calls.readnpy(fullfile(job.folder, 'range.npy'));
  [~, name, ext] = fileparts(state.phaseFile);
  ax = actions.freshView(sprintf('Height, uncertainty and range of %s%s (mm)', name, ext), 3);
  map = actions.viridis();
  actions.showMap(ax(1), state.height, 'HeightImage', 'Height (mm)', 'mm', map);
  actions.showMap(ax(2), sigma, 'SigmaImage', 'Uncertainty sigma (mm)', 'mm', map);
  actions.showMap(ax(3), outside, 'RangeImage', 'Outside the planes (mm)', 'mm', divergingMap());
  reach = max([abs(outside(isfinite(outside))); 1e-3]);
  set(ax(3), 'CLim', [-reach reach]);
  finite = sigma(isfinite(sigma));
  flagged = nnz(isfinite(outside) & outside ~= 0);
  text = sprintf('sigma median %.4f mm (%.4f to %.4f), %d pixels outside the planes'' range', ...
                 median(finite), min(finite), max(finite), flagged);
  ui = getappdata(fig, 'ui');
  set(ui.measureText, 'String', sprintf('sigma median %.4f mm\n%d pixels out of range', ...
                                        median(finite), flagged));
  kinds = {'info', 'warning'};
  actions.say(sprintf('%s%s: %s', name, ext, text), kinds{1 + (flagged > 0)});
end

function argv = privateApply(calls, phase, tool, cof, unc, folder)
  input = fullfile(folder, 'phase.npy');
  calls.writenpy(input, phase);
  argv = {tool, 'apply', cof, input, fullfile(folder, 'height.npy'), '--uncertainty', unc, ...
          '--sigma', fullfile(folder, 'sigma.npy'), '--range', fullfile(folder, 'range.npy')};
end

% Blue below the planes, white inside, red above.
function map = divergingMap()
  t = linspace(-1, 1, 256)';
  map = [min(1, 1 + t), 1 - abs(t), min(1, 1 - t)];
  map = 0.15 + 0.85 * map;
end

% ---------------------------------------------------------------- drift

function drift(fig, folder, tolerance)
  actions = getappdata(fig, 'TorvaneActions');
  if isempty(folder)
    folder = uigetdir(actions.startFolder(), 'The folder of the re-measured reference planes');
    if ~ischar(folder)
      return;
    end
  end
  if isempty(tolerance)
    answer = inputdlg({'Tolerance of |bias| + tilt (mm)'}, 'Drift check', 1, {'0.05'});
    if isempty(answer)
      return;
    end
    tolerance = str2double(answer{1});
  end
  if ~isfinite(tolerance) || tolerance <= 0
    error('Torvane:drift', 'the tolerance must be a positive number of mm');
  end
  cof = actions.tablePath();
  if exist(cof, 'file') ~= 2
    error('Torvane:table', 'no table to check: build the tables first (%s is missing)', cof);
  end
  tool = coftool();
  actions.busy(true, sprintf('Drift check of %s ...', folder));
  idle = onCleanup(@() actions.busy(false, ''));
  job = work(fig, @(f) {tool, 'drift', folder, cof, '--tolerance', sprintf('%.6g', tolerance)}, ...
             fileparts(cof), 'coftool drift', 1);
  windowjob('finish', job);
  figures = regexp(job.output, ['bias (\S+) mm, tilt (\S+) mm, rms (\S+) mm over (\d+) ' ...
                                'samples: (pass|FAIL)'], 'tokens', 'once');
  if numel(figures) ~= 5
    actions.say(job.output, 'error');
    error('Torvane:drift', 'coftool drift found no figures (exit status %d)', job.status);
  end
  actions.say(job.output, 'auto');
  values = str2double(figures(1:4));
  passed = strcmp(figures{5}, 'pass') && job.status == 0;
  showDrift(fig, folder, cof, values, tolerance, passed);
end

function showDrift(fig, folder, cof, values, tolerance, passed)
  actions = getappdata(fig, 'TorvaneActions');
  ui = getappdata(fig, 'ui');
  ax = actions.freshView(sprintf('Drift check of %s against %s', folder, cof), 1);
  axis(ax, 'off');
  set(ax, 'XLim', [0 1], 'YLim', [0 1]);
  rows = {sprintf('bias       %9.4f mm', values(1)), sprintf('tilt       %9.4f mm', values(2)), ...
          sprintf('rms        %9.4f mm', values(3)), sprintf('samples    %9d', values(4)), ...
          sprintf('|bias| + tilt %.4f mm, tolerance %.4f mm', abs(values(1)) + values(2), tolerance)};
  for k = 1:numel(rows)
    text(ax, 0.05, 0.9 - 0.09 * k, rows{k}, 'FontName', 'Monospaced', 'FontSize', 13, ...
         'Interpreter', 'none', 'Tag', 'ViewDriftFigure');
  end
  if passed
    verdict = 'PASS: within the tolerance';
    colour = [0 0.55 0.1];
    word = 'pass';
    kind = 'info';
  else
    verdict = 'FAIL: the rig has drifted beyond the tolerance';
    colour = [0.8 0 0];
    word = 'FAIL';
    kind = 'error';
  end
  text(ax, 0.05, 0.3, verdict, 'FontSize', 18, 'FontWeight', 'bold', 'Color', colour, ...
       'Interpreter', 'none', 'Tag', 'ViewDriftVerdict');
  set(ui.qualityText, 'String', sprintf('Drift: bias %.4f, tilt %.4f,\nrms %.4f mm: %s', ...
                                        values(1), values(2), values(3), word), ...
      'ForegroundColor', colour);
  actions.say(sprintf('Drift check of %s: %s', folder, verdict), kind);
end

% ---------------------------------------------------------------- measure

function measure(fig, files, fringes, folder)
  actions = getappdata(fig, 'TorvaneActions');
  if isempty(files)
    [names, where] = uigetfile({'*.hxf', 'HXF recordings (*.hxf)'; '*', 'All files'}, ...
                               'The recordings of one measurement, coarsest first', ...
                               'MultiSelect', 'on');
    if isnumeric(names)
      return;
    end
    files = cellfun(@(n) fullfile(where, n), cellstr(names), 'UniformOutput', false);
  end
  if isempty(fringes)
    default = '1';
    if numel(files) == 3
      default = '1,8,64';
    end
    answer = inputdlg({'Fringe counts, coarsest first'}, 'Measure', 1, {default});
    if isempty(answer)
      return;
    end
    fringes = strtrim(answer{1});
  end
  if isempty(folder)
    folder = uigetdir(actions.startFolder(), 'The folder for the measurement''s maps');
    if ~ischar(folder)
      return;
    end
  end
  cof = actions.tablePath();
  if exist(cof, 'file') ~= 2
    error('Torvane:table', 'no table to measure with: build the tables first (%s is missing)', cof);
  end
  argv = [{coftool(), 'measure', '--table', cof, '--fringes', fringes}, actions.rippleArgs(cof)];
  state = getappdata(fig, 'state');
  if ~isempty(state.lateral)
    argv = [argv, {'--lateral', state.lateral}];
  end
  withUncertainty = exist(modelPath(fig), 'file') == 2;
  if withUncertainty
    argv = [argv, {'--sigma', '--range'}];
  end
  argv = [argv, {'--out-dir', folder}, files(:)'];
  actions.busy(true, sprintf('Measuring %d recordings into %s ...', numel(files), folder));
  idle = onCleanup(@() actions.busy(false, ''));
  job = work(fig, @(f) argv, fileparts(cof), 'coftool measure', []);
  windowjob('finish', job);
  actions.say(job.output, 'auto');
  calls = getappdata(fig, 'calls');
  height = calls.readnpy(fullfile(folder, 'height.npy'));
  map = actions.viridis();
  if withUncertainty
    ax = actions.freshView(sprintf('Measured into %s (mm)', folder), 2);
    actions.showMap(ax(1), height, 'MeasuredHeight', 'Height (mm)', 'mm', map);
    actions.showMap(ax(2), calls.readnpy(fullfile(folder, 'sigma.npy')), 'MeasuredSigma', ...
                    'Uncertainty sigma (mm)', 'mm', map);
  else
    ax = actions.freshView(sprintf('Measured into %s', folder), 1);
    actions.showMap(ax, height, 'MeasuredHeight', 'Height (mm)', 'mm', map);
  end
  valid = height(isfinite(height));
  actions.say(sprintf('Measured %d recordings into %s: %d heights, %.3f to %.3f mm', numel(files), ...
                      folder, numel(valid), min([valid; NaN]), max([valid; NaN])), 'info');
end
