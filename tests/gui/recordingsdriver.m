% Drives the Recordings step of the calibration window that Torvane opened,
% from inside its Octave session: the step's window is opened through the
% main window's button, a recordings manifest is read, the plane files are
% written (and handed to the Planes step), the tables are built, and an
% object's recordings are decoded and applied.  Each check writes "ok NAME" or
% "fail NAME: why" to results.txt in the test's folder (TORVANE_GUI_TEST_DIR);
% then a screenshot of the step's window is taken with xwd, "ready" is
% written, and the windows are closed once the test has written "close".
1;

function check(out, name, good, why)
  if good
    fprintf(out, 'ok %s\n', name);
  else
    fprintf(out, 'fail %s: %s\n', name, why);
  end
  fflush(out);
end

function runChecks(fig, dir, out)
  ui = getappdata(fig, 'ui');
  callback = get(ui.recordings, 'Callback');
  callback(ui.recordings, []);
  drawnow;
  rec = findall(0, 'Type', 'figure', 'Tag', 'TorvaneRecordings');
  check(out, 'step-window', numel(rec) == 1, sprintf('%d windows', numel(rec)));
  rec = rec(1);
  rui = getappdata(rec, 'ui');
  actions = getappdata(rec, 'TorvaneRecordingsActions');

  % A manifest naming a FIFO: the reason in red, naming its line.
  actions.readManifest(fullfile(dir, 'bad.txt'));
  actions.writePlanes(fullfile(dir, 'badplanes'));
  text = get(rui.status, 'String');
  check(out, 'fifo-refused', ~isempty(strfind(text, 'bad.txt:2:')) && ...
        ~isempty(strfind(text, 'is a FIFO')) && isequal(get(rui.status, 'ForegroundColor'), [0.75 0 0]), text);

  set(rui.folder, 'String', '');
  set(rui.manifest, 'String', fullfile(dir, 'rec', 'recordings.txt'));
  cb = get(rui.manifest, 'Callback');
  cb(rui.manifest, []);
  check(out, 'plane-folder', strcmp(get(rui.folder, 'String'), fullfile(dir, 'rec', 'planes')), ...
        get(rui.folder, 'String'));
  cb = get(rui.write, 'Callback');
  cb(rui.write, []);
  drawnow;
  rows = get(rui.positions, 'String');
  check(out, 'positions', numel(rows) == 5 && ~isempty(strfind(rows{2}, 'plane1.txt')) && ...
        ~isempty(strfind(rows{5}, '100.00 %')) && ~isempty(strfind(rows{5}, '30')), sprintf('%s|', rows{:}));
  check(out, 'plane-files', exist(fullfile(dir, 'rec', 'planes', 'plane4.txt'), 'file') == 2, 'plane4.txt missing');
  img = findall(rec, 'Tag', 'RecordingsPhaseImage');
  check(out, 'phase-image', numel(img) == 1 && isequal(size(get(img, 'CData')), [120 160]), ...
        sprintf('%d images', numel(img)));
  actions.showPosition(3);
  check(out, 'phase-of-position', get(rui.positions, 'Value') == 4, num2str(get(rui.positions, 'Value')));
  % The Planes step has the folder; the tables are built there.
  planeRows = get(ui.planeList, 'String');
  check(out, 'planes-step', numel(planeRows) == 5 && strcmp(get(ui.folder, 'String'), ...
        fullfile(dir, 'rec', 'planes')), sprintf('%s|', planeRows{:}));
  main = getappdata(fig, 'TorvaneActions');
  main.build();
  check(out, 'built', exist(fullfile(dir, 'rec', 'planes', 'surfaces.cof'), 'file') == 2, 'no surfaces.cof');

  % The object's recordings through the step, applied in the main window.
  scene = fullfile(dir, 'scene');
  actions.openObject({fullfile(scene, 'f1.hxf'), fullfile(scene, 'f8.hxf'), fullfile(scene, 'f64.hxf')}, ...
                     '1,8,64');
  state = getappdata(fig, 'state');
  console = getappdata(fig, 'console');
  for k = max(1, numel(console.lines) - 3):numel(console.lines)
    fprintf(out, 'info console %s\n', console.lines{k});
  end
  fprintf(out, 'info status %s\n', regexprep(get(rui.status, 'String'), '\s+', ' '));
  truth = readnpy(fullfile(scene, 'scene_height.npy'));
  err = state.height - truth;
  rms = sqrt(mean(err(isfinite(err)) .^ 2));
  check(out, 'object-heights', isequal(size(state.height), [120 160]) && rms < 0.5, sprintf('rms %g', rms));
  fprintf(out, 'info object rms %.4f mm\n', rms);
  actions.showPosition(1);
end

gui_dir = getenv('TORVANE_GUI_TEST_DIR');
gui_out = fopen(fullfile(gui_dir, 'results.txt'), 'w');
gui_fig = findall(0, 'Type', 'figure', 'Tag', 'TorvaneCalibration');
try
  runChecks(gui_fig(1), gui_dir, gui_out);
catch gui_err
  check(gui_out, 'no-exception', false, gui_err.message);
end
fclose(gui_out);
drawnow;
pause(1);
drawnow;
system(['xwd -silent -name ''Torvane recordings'' -out ' fullfile(gui_dir, 'recordings.xwd')]);
system(['xwd -silent -name ''Torvane calibration'' -out ' fullfile(gui_dir, 'window.xwd')]);
fclose(fopen(fullfile(gui_dir, 'ready'), 'w'));
gui_waited = 0;
while ~exist(fullfile(gui_dir, 'close'), 'file') && gui_waited < 300
  pause(0.1);
  gui_waited = gui_waited + 0.1;
end
close(findall(0, 'Type', 'figure', 'Tag', 'TorvaneRecordings'));
close(gui_fig(1));
