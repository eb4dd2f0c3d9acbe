% Drives the calibration window that Torvane opened, from inside its Octave
% session (the runtime runs this script after the window's main function has
% returned).  Every step goes through the window's callbacks or its actions;
% each check writes "ok NAME" or "fail NAME: why" to results.txt in the test's
% folder (TORVANE_GUI_TEST_DIR).  At the end the window shows the chi-square map
% of a fresh build, a screenshot is taken with xwd, the window's size and the
% positions of its main controls go to controls.txt, "ready" is written, and
% the window is closed once the test has written "close".
1;

function check(out, name, good, why)
  if good
    fprintf(out, 'ok %s\n', name);
  else
    fprintf(out, 'fail %s: %s\n', name, why);
  end
  fflush(out);
end

function press(h)
  callback = get(h, 'Callback');
  callback(h, []);
  drawnow;
end

function lines = consoleLines(fig)
  console = getappdata(fig, 'console');
  lines = console.lines;
end

function [line, kind] = lastConsoleLine(fig)
  console = getappdata(fig, 'console');
  line = console.lines{end};
  kind = console.kinds{end};
end

function found = hasLine(lines, text)
  found = any(~cellfun(@isempty, strfind(lines, text)));
end

function data = imageData(fig, tag)
  h = findall(fig, 'Tag', tag);
  if numel(h) == 1
    data = get(h, 'CData');
  else
    data = [];
  end
end

function text = q(text)
  text = ['''' strrep(text, '''', '''\''''') ''''];
end

function runChecks(fig, dir, out)
  ui = getappdata(fig, 'ui');
  actions = getappdata(fig, 'TorvaneActions');
  planes = fullfile(dir, 'planes');
  bin = fileparts(fileparts(which('calibrationwindow')));

  % Planes: the folder typed into its field.
  set(ui.folder, 'String', planes);
  press(ui.folder);
  rows = get(ui.planeList, 'String');
  check(out, 'plane-list', numel(rows) == 9 && ~isempty(strfind(rows{2}, 'plane1.txt')) && ...
        ~isempty(strfind(rows{2}, '1200')) && ~isempty(strfind(rows{9}, '35.000')), ...
        sprintf('%s|', rows{:}));
  check(out, 'table-size', strcmp(get(ui.width, 'String'), '640') && ...
        strcmp(get(ui.height, 'String'), '480'), ...
        [get(ui.width, 'String') ' x ' get(ui.height, 'String')]);

  % Build tables with the defaults (order 3, 15 surface terms).
  press(ui.build);
  check(out, 'build-files', exist(fullfile(planes, 'surfaces.cof'), 'file') == 2 && ...
        exist(fullfile(planes, 'surfaces.err'), 'file') == 2, 'surfaces.cof/.err missing');
  lines = consoleLines(fig);
  check(out, 'build-console', hasLine(lines, 'Successfully read 1200 points from file plane8.txt'), ...
        sprintf('%s|', lines{:}));
  shown = imageData(fig, 'ChiSquareImage');
  here = pwd;
  mirelund = @Mirelund;  % bound here: the plane folder holds an impostor
  cd(planes);
  reference = mirelund(fullfile(dir, 'reference.cof'), 640, 480, 8, 3, 15);
  cd(here);
  check(out, 'chisq-image', isequal(shown, reference) && isequal(size(shown), [480 640]), ...
        sprintf('shown %dx%d', size(shown, 1), size(shown, 2)));
  check(out, 'build-status', ~isempty(strfind(get(ui.buildStatus, 'String'), 'built')), ...
        get(ui.buildStatus, 'String'));

  % Quality.
  [status, ~] = system([q(fullfile(bin, 'coftool')) ' validate --help']);
  press(ui.validate);
  if status == 0
    held = findall(fig, 'Tag', 'ViewHeldOutTable');
    sweep = findall(fig, 'Tag', 'ViewSweepTable');
    check(out, 'validate-tables', numel(held) == 1 && numel(sweep) == 1 && ...
          size(get(held, 'Data'), 1) == 9, 'the quality tables are missing');
    check(out, 'validate-json', exist(fullfile(planes, 'validate.json'), 'file') == 2 && ...
          exist(fullfile(planes, 'sweep.json'), 'file') == 2, 'no JSON files');
    best = jsondecode(fileread(fullfile(planes, 'sweep.json'))).recommended;
    drawnow;
    pause(0.5);
    system(['xwd -silent -name ''Torvane calibration'' -out ' fullfile(dir, 'quality.xwd')]);
    press(ui.useBest);
    order = get(ui.order, 'String');
    intp = get(ui.intp, 'String');
    check(out, 'use-recommended', str2double(order{get(ui.order, 'Value')}) == best.order && ...
          str2double(intp{get(ui.intp, 'Value')}) == best.intp, 'choosers not set');
  else
    [line, kind] = lastConsoleLine(fig);
    check(out, 'validate-missing', strcmp(kind, 'error') && ...
          ~isempty(strfind(line, 'coftool has no "validate" command yet')), line);
  end

  % Acceptance: a plan of a sphere and a bent plate, within its limits and
  % beyond them.
  [gx, gy] = meshgrid(-20:0.5:20, -20:0.5:20);
  rho2 = gx .^ 2 + gy .^ 2;
  gz = max(1, 12 + sqrt(max(0, 100 - rho2)));
  writenpy(fullfile(dir, 'sphere.npy'), [gx(:) gy(:) gz(:)]);
  [px, py] = meshgrid(0:2:100, 0:2:80);
  pz = 0.01 * px + 0.02 * (px / 100) .^ 2;
  writenpy(fullfile(dir, 'plate.npy'), [px(:) py(:) pz(:)]);
  plan = 'fringecal-plan 1\nlimit PF 0.01\nlimit PS 0.01\nlimit F %g\nsphere 20 sphere.npy\nplate plate.npy\n';
  fid = fopen(fullfile(dir, 'within.plan'), 'w');
  fprintf(fid, plan, 0.05);
  fclose(fid);
  fid = fopen(fullfile(dir, 'beyond.plan'), 'w');
  fprintf(fid, plan, 0.001);
  fclose(fid);
  actions.acceptance(fullfile(dir, 'within.plan'));
  table = findall(fig, 'Tag', 'ViewAcceptanceTable');
  verdict = findall(fig, 'Tag', 'ViewAcceptanceVerdict');
  check(out, 'acceptance-pass', numel(table) == 1 && size(get(table, 'Data'), 1) == 3 && ...
        numel(verdict) == 1 && strncmp(get(verdict, 'String'), 'PASS', 4), ...
        'no table of three figures with a pass');
  actions.acceptance(fullfile(dir, 'beyond.plan'));
  table = findall(fig, 'Tag', 'ViewAcceptanceTable');
  verdict = findall(fig, 'Tag', 'ViewAcceptanceVerdict');
  data = get(table, 'Data');
  [line, kind] = lastConsoleLine(fig);
  check(out, 'acceptance-fail', strncmp(get(verdict, 'String'), 'FAIL', 4) && ...
        strcmp(data{3, 7}, 'BEYOND') && strcmp(data{1, 7}, 'within') && ...
        strcmp(kind, 'error') && ~isempty(strfind(line, 'beyond.plan')), line);
  drawnow;
  pause(0.5);
  system(['xwd -silent -name ''Torvane calibration'' -out ' fullfile(dir, 'acceptance.xwd')]);

  % Mirelund's own error: a table file it cannot write, in red.
  set(ui.table, 'String', fullfile(dir, 'no-such-folder', 's.cof'));
  press(ui.build);
  console = getappdata(fig, 'console');
  errors = console.lines(strcmp(console.kinds, 'error'));
  check(out, 'mirelund-error-red', hasLine(errors, 'Error') && ...
        hasLine(errors, 'Mirelund built no tables'), sprintf('%s|', errors{:}));
  set(ui.table, 'String', 'surfaces.cof');

  % Planes a table cannot be built from: the build is refused in red, with the
  % reason in the status and the console.
  set(ui.width, 'String', '480');
  set(ui.height, 'String', '640');
  press(ui.build);
  [line, kind] = lastConsoleLine(fig);
  status = get(ui.buildStatus, 'String');
  check(out, 'swapped-sides-red', strcmp(kind, 'error') && ...
        ~isempty(strfind(line, 'beyond the 480 x 640 table')) && ...
        ~isempty(strfind(status, 'sides swapped')) && ...
        isequal(get(ui.buildStatus, 'ForegroundColor'), [0.8 0 0]), [status ' | ' line]);
  header = fullfile(dir, 'header');
  mkdir(header);
  for k = 1:8
    name = sprintf('plane%d.txt', k);
    text = fileread(fullfile(planes, name));
    if k == 2
      text = ['x y phase z' char(10) text];
    end
    fid = fopen(fullfile(header, name), 'w');
    fwrite(fid, text);
    fclose(fid);
  end
  actions.setFolder(header);
  press(ui.build);
  [line, kind] = lastConsoleLine(fig);
  status = get(ui.buildStatus, 'String');
  check(out, 'header-line-red', strcmp(kind, 'error') && ...
        ~isempty(strfind(status, 'plane2.txt: too few samples')) && ...
        ~isempty(strfind(line, 'plane2.txt gave 0 samples')) && ...
        exist(fullfile(header, 'surfaces.cof'), 'file') ~= 2, [status ' | ' line]);
  actions.setFolder(planes);

  % Measurement: an HXF image, then a bad one.
  hxf = fullfile(dir, 'sample.hxf');
  actions.openHxf(hxf);
  [img, mask] = Pendrake(hxf);
  check(out, 'hxf-images', isequal(imageData(fig, 'HxfMagnitude'), abs(img)) && ...
        isequal(imageData(fig, 'HxfPhase'), angle(img)) && ...
        isequal(imageData(fig, 'HxfMask'), double(mask)), 'the images differ from Pendrake''s');
  actions.openHxf(fullfile(dir, 'bad.hxf'));
  [line, kind] = lastConsoleLine(fig);
  check(out, 'hxf-error-red', strcmp(kind, 'error') && ~isempty(strfind(line, 'Pendrake')), line);

  % Apply: the scene's phase map as .npy, .mat and float TIFF.
  scene = fullfile(dir, 'scene');
  cof = fullfile(planes, 'surfaces.cof');
  system([q(fullfile(bin, 'coftool')) ' apply ' q(cof) ' ' ...
          q(fullfile(scene, 'scene_phase.npy')) ' ' q(fullfile(dir, 'coftool-height.npy'))]);
  expected = readnpy(fullfile(dir, 'coftool-height.npy'));
  truth = readnpy(fullfile(scene, 'scene_height.npy'));
  actions.applyPhase(fullfile(scene, 'scene_phase.npy'));
  height = imageData(fig, 'HeightImage');
  check(out, 'apply-npy', isequal(size(height), size(expected)) && ...
        max(abs(height(:) - expected(:))) < 1e-3, 'differs from coftool apply');
  error_rms = sqrt(mean((height(:) - truth(:)) .^ 2));
  check(out, 'apply-truth', error_rms < 0.1, sprintf('rms error %.4f mm', error_rms));
  phase = readnpy(fullfile(scene, 'scene_phase.npy'));
  save(fullfile(dir, 'phase.mat'), 'phase', '-v7');
  actions.applyPhase(fullfile(dir, 'phase.mat'));
  check(out, 'apply-mat', isequal(imageData(fig, 'HeightImage'), height), 'differs from .npy');
  system([q(fullfile(bin, 'coftool')) ' apply ' q(cof) ' ' q(fullfile(dir, 'coftool-height.npy')) ...
          ' ' q(fullfile(dir, 'twice.tif'))]);
  system([q(fullfile(bin, 'coftool')) ' apply ' q(cof) ' ' q(fullfile(dir, 'coftool-height.npy')) ...
          ' ' q(fullfile(dir, 'twice.npy'))]);
  actions.applyPhase(fullfile(dir, 'twice.tif'));
  tiff_height = imageData(fig, 'HeightImage');
  actions.applyPhase(fullfile(dir, 'twice.npy'));
  check(out, 'apply-tiff', isequal(tiff_height, imageData(fig, 'HeightImage')), ...
        'the TIFF map reads differently from the .npy map');
  actions.applyPhase(fullfile(scene, 'scene_phase.npy'));
  actions.saveHeight(fullfile(dir, 'height.npy'));
  saved = readnpy(fullfile(dir, 'height.npy'));
  check(out, 'save-height', isequal(saved, height), 'the saved map differs');
  actions.applyPhase(fullfile(dir, 'planes', 'plane1.txt'));
  [line, kind] = lastConsoleLine(fig);
  check(out, 'apply-error-red', strcmp(kind, 'error') && ~isempty(strfind(line, 'phase map')), line);

  % Board: the lateral calibration from the checkerboard's recordings, its
  % corners shown on each height's image; then a metric cloud of the scene.
  boardManifest = fullfile(dir, 'board', 'board.txt');
  actions.board(boardManifest);
  marks = findall(fig, 'Tag', 'BoardCorners');
  counts = arrayfun(@(h) numel(get(h, 'XData')), marks);
  check(out, 'board-corners', numel(marks) == 3 && all(counts == 54) && ...
        numel(findall(fig, 'Tag', 'BoardImage')) == 3, sprintf('%d marks', numel(marks)));
  check(out, 'board-model', exist(fullfile(dir, 'board', 'lateral.lat'), 'file') == 2 && ...
        ~isempty(strfind(get(ui.boardText, 'String'), 'reprojection')), get(ui.boardText, 'String'));
  drawnow;
  pause(0.5);
  system(['xwd -silent -name ''Torvane calibration'' -out ' fullfile(dir, 'board.xwd')]);
  actions.applyPhase(fullfile(scene, 'scene_phase.npy'));
  actions.savePointCloud(fullfile(dir, 'cloud.ply'));
  cloud = '';
  if exist(fullfile(dir, 'cloud.ply'), 'file') == 2
    f = fopen(fullfile(dir, 'cloud.ply'), 'r');
    cloud = char(fread(f, 2000, 'uint8=>char')');
    fclose(f);
  end
  check(out, 'save-ply', strncmp(cloud, 'ply', 3) && ~isempty(strfind(cloud, 'metric: x, y, z in mm')) && ...
        ~isempty(strfind(cloud, 'element vertex 307200')), cloud(1:min(end, 300)));
  set(ui.boardCorners, 'String', '8x6');
  actions.board(boardManifest);
  [line, kind] = lastConsoleLine(fig);
  console = getappdata(fig, 'console');
  errors = console.lines(strcmp(console.kinds, 'error'));
  check(out, 'board-error-red', strcmp(kind, 'error') && hasLine(errors, 'no board of 8 x 6') && ...
        hasLine(errors, 'board_1.hxf'), line);
  set(ui.boardCorners, 'String', '9x6');

  % An empty folder: said in red, the window goes on.
  actions.setFolder(fullfile(dir, 'empty'));
  [line, kind] = lastConsoleLine(fig);
  check(out, 'empty-folder-red', strcmp(kind, 'error') && ~isempty(strfind(line, 'No plane files')), ...
        line);

  % Back to the demo planes for the picture: a fresh build, the chi-square map.
  actions.setFolder(planes);
  actions.build();
  check(out, 'window-alive', ishandle(fig), 'the window is gone');
end

gui_dir = getenv('TORVANE_GUI_TEST_DIR');
gui_out = fopen(fullfile(gui_dir, 'results.txt'), 'w');
gui_fig = findall(0, 'Type', 'figure', 'Tag', 'TorvaneCalibration');
check(gui_out, 'one-window', numel(gui_fig) == 1, sprintf('%d windows', numel(gui_fig)));
try
  runChecks(gui_fig(1), gui_dir, gui_out);
catch gui_err
  check(gui_out, 'no-exception', false, gui_err.message);
end
fclose(gui_out);
% Everything the console showed, with each line's kind, for the test's messages.
gui_console = getappdata(gui_fig(1), 'console');
gui_log = fopen(fullfile(gui_dir, 'console.txt'), 'w');
for gui_k = 1:numel(gui_console.lines)
  fprintf(gui_log, '%-7s %s\n', gui_console.kinds{gui_k}, gui_console.lines{gui_k});
end
fclose(gui_log);

% The screenshot, and where the controls are in it.
drawnow;
pause(1);
drawnow;
system(['xwd -silent -name ''Torvane calibration'' -out ' fullfile(gui_dir, 'window.xwd')]);
gui_ui = getappdata(gui_fig(1), 'ui');
gui_pos = fopen(fullfile(gui_dir, 'controls.txt'), 'w');
gui_size = get(gui_fig(1), 'Position');
fprintf(gui_pos, 'figure %d %d\n', round(gui_size(3)), round(gui_size(4)));
% Pixel rectangles from the figure's lower left: the panels' and the controls'
% fractions of their parents (a panel's title takes about 20 pixels).
gui_names = {'build', 'validate', 'openHxf', 'apply', 'browse', 'folder', 'planeList'};
for gui_k = 1:numel(gui_names)
  gui_h = gui_ui.(gui_names{gui_k});
  gui_panel = get(gui_h, 'Parent');
  gui_outer = get(gui_panel, 'Position') .* [gui_size(3:4) gui_size(3:4)];
  gui_inner = gui_outer + [2 2 -4 -22];
  gui_p = get(gui_h, 'Position');
  gui_rect = [gui_inner(1:2) + gui_p(1:2) .* gui_inner(3:4), gui_p(3:4) .* gui_inner(3:4)];
  fprintf(gui_pos, 'control %s %d %d %d %d\n', gui_names{gui_k}, round(gui_rect));
end
fclose(gui_pos);

fclose(fopen(fullfile(gui_dir, 'ready'), 'w'));
gui_waited = 0;
while ~exist(fullfile(gui_dir, 'close'), 'file') && gui_waited < 300
  pause(0.1);
  gui_waited = gui_waited + 0.1;
end
close(gui_fig(1));
