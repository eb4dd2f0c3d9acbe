function screenstep(fig, outdir, replace)
%SCREENSTEP The Screen step of the calibration window FIG: the samples that
%would spoil a table, repaired or dropped before the build.
%   SCREENSTEP(FIG, OUTDIR) runs coftool screen on the open plane folder with
%   the chosen surface terms, as long work of the window (progress, Stop),
%   and writes the cleaned plane files to OUTDIR, a folder the user chose
%   (empty: a dialog asks; a relative name lies beside the plane folder).  The
%   plane folder itself is refused, and a folder that holds plane files
%   already is replaced only after a question.  The view shows every plane's
%   counts (kept, repaired, dropped) and the samples named, and "Use the
%   screened planes" switches the window to OUTDIR with the table's size and
%   settings as they were.

  if nargin < 3
    replace = false;
  end
  state = getappdata(fig, 'state');
  ui = getappdata(fig, 'ui');
  actions = getappdata(fig, 'TorvaneActions');
  if isempty(state.folder) || isempty(state.planes)
    error('Torvane:screen', 'choose a folder with plane files first');
  end
  outdir = stepfolder(state.folder, outdir, 'The folder for the screened plane files');
  if isempty(outdir)
    return;
  end
  if exist(fullfile(outdir, 'plane1.txt'), 'file') == 2 && ~replace
    actions.ask(sprintf('%s already holds plane files.\nReplace them with the screened ones?', ...
                        outdir), @() actions.guarded(@() screenstep(fig, outdir, true)), ...
                sprintf('The plane files of %s were kept', outdir));
    return;
  end
  items = get(ui.intp, 'String');
  intp = str2double(items{get(ui.intp, 'Value')});
  n = numel(state.planes);
  [result, output] = actions.work('screen', {state.folder, outdir, '--intp', sprintf('%d', intp), ...
                                             '--planes', sprintf('%d', n)}, ...
                                  'screening the plane files', state.folder);
  if isempty(result)
    actions.say('The screening was stopped', 'warning');
    return;
  end
  % The summary lines; the samples are in the view.
  lines = regexp(output, '\n', 'split');
  actions.say(strjoin(lines(~cellfun(@isempty, regexp(lines, '^\S', 'once'))), sprintf('\n')), ...
              'auto');
  showScreen(fig, result, outdir);
end

function showScreen(fig, result, outdir)
  actions = getappdata(fig, 'TorvaneActions');
  planes = result.planes;
  if ~iscell(planes)
    planes = num2cell(planes);
  end
  rows = cell(numel(planes) + 1, 7);
  named = cell(0, 6);
  for k = 1:numel(planes)
    p = planes{k};
    rows(k, :) = {sprintf('plane%d', p.plane), grouped(p.count), grouped(p.kept), ...
                  grouped(p.repaired), grouped(p.dropped), sprintf('%.4f', p.scale), ...
                  sprintf('%.4f', p.residual_rms)};
    samples = p.samples;
    if ~iscell(samples)
      samples = num2cell(samples);
    end
    for m = 1:numel(samples)
      q = samples{m};
      named(end + 1, :) = {sprintf('plane%d', p.plane), q.line, sprintf('%g', q.x), ...
                           sprintf('%g', q.y), q.kind, sprintf('%.3f', q.residual)}; %#ok<AGROW>
    end
  end
  total = result.all;
  rows(end, :) = {'all', grouped(total.count), grouped(total.kept), grouped(total.repaired), ...
                  grouped(total.dropped), '', ''};
  actions.view(sprintf('Screened: %s repaired, %s dropped of %s samples; cleaned plane files in %s', ...
                       grouped(total.repaired), grouped(total.dropped), grouped(total.count), ...
                       outdir));
  note(fig, actions.area([0 0.88 0.5 0.05]), 'Each plane''s samples (scale and rms in rad)');
  uitable('Parent', fig, 'Units', 'normalized', 'Position', actions.area([0 0.3 0.5 0.58]), ...
          'Data', rows, 'Tag', 'ViewScreenTable', 'RowName', [], 'ColumnName', ...
          {'plane', 'samples', 'kept', 'repaired', 'dropped', 'scale', 'rms'}, ...
          'ColumnWidth', {56, 58, 58, 62, 62, 56, 56}, 'FontSize', tableFont(fig));
  uicontrol('Parent', fig, 'Style', 'pushbutton', 'Units', 'normalized', ...
            'Position', actions.area([0 0.18 0.3 0.07]), 'String', 'Use the screened planes', ...
            'Tag', 'ViewUseScreened', 'FontSize', get(getfield(getappdata(fig, 'ui'), 'build'), ...
                                                       'FontSize') - 1, ...
            'TooltipString', outdir, 'Callback', @(h, e) actions.guarded(@() useScreened(fig, outdir)));
  note(fig, actions.area([0.52 0.88 0.48 0.05]), ...
       sprintf('The samples repaired or dropped (%d), by their line in the input', ...
               size(named, 1)));
  if size(named, 1) > 2000
    named = named(1:2000, :);
  end
  uitable('Parent', fig, 'Units', 'normalized', 'Position', actions.area([0.52 0 0.48 0.88]), ...
          'Data', named, 'Tag', 'ViewScreenSamples', 'RowName', [], 'ColumnName', ...
          {'plane', 'line', 'x', 'y', 'kind', 'residual'}, ...
          'ColumnWidth', {52, 44, 40, 40, 92, 60}, 'FontSize', tableFont(fig));
  setappdata(fig, 'screened', struct('folder', outdir, 'result', result));
end

% The window goes on with the screened planes: the table's size and the
% settings stay as they were (the samples' extent may have shrunk).
function useScreened(fig, outdir)
  ui = getappdata(fig, 'ui');
  actions = getappdata(fig, 'TorvaneActions');
  sizes = {get(ui.width, 'String'), get(ui.height, 'String')};
  actions.setFolder(outdir);
  state = getappdata(fig, 'state');
  if strcmp(state.folder, outdir)
    set(ui.width, 'String', sizes{1});
    set(ui.height, 'String', sizes{2});
    actions.say(sprintf('The screened planes of %s are used: build the tables', outdir), 'info');
  end
end

function note(fig, pos, text)
  uicontrol('Parent', fig, 'Style', 'text', 'Units', 'normalized', 'Position', pos, ...
            'String', text, 'HorizontalAlignment', 'left', 'Tag', 'ViewNote', ...
            'BackgroundColor', [0.94 0.94 0.94], ...
            'FontSize', get(getfield(getappdata(fig, 'ui'), 'build'), 'FontSize') - 1);
end

function size = tableFont(fig)
  size = get(getfield(getappdata(fig, 'ui'), 'validate'), 'FontSize') - 1;
end

function text = grouped(n)
  text = sprintf('%d', round(n));
  for at = numel(text) - 3:-3:1
    text = [text(1:at) ' ' text(at + 1:end)];
  end
end
