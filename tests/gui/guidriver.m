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

% Where a control's middle is on the screen.  Octave's getpixelposition with
% its parents counts the figure's drawing area too, so that it gives the
% control's pixels from the screen's lower left.
function [x, y] = screenPoint(h)
  screen = get(0, 'ScreenSize');
  p = getpixelposition(h, true);
  x = round(p(1) + p(3) / 2);
  y = round(screen(4) - (p(2) + p(4) / 2));
end

% A real click of the X server on the control; the window handles it while
% the driver waits.  With later = true the click is made from another
% process after delay seconds, while the driver goes on (during long work).
function click(h, delay)
  if nargin < 2
    delay = 0;
  end
  [x, y] = screenPoint(h);
  % The pointer comes from beside the control, as a hand's does: Qt may not
  % take a click at a pointer that has not moved since the control was
  % disabled and enabled under it.
  command = sprintf('xdotool mousemove %d %d sleep 0.05 mousemove %d %d sleep 0.05 click 1', ...
                    x + 4, y + 4, x, y);
  if delay > 0
    system(sprintf('(sleep %g; %s) > /dev/null 2>&1 &', delay, command));
  else
    system(command);
    settle(0.3);
  end
end

% Types text into an edit field with the keyboard, then Enter.
function typeInto(h, text)
  [x, y] = screenPoint(h);
  system(sprintf('xdotool mousemove %d %d click --repeat 3 1 key ctrl+a BackSpace', x, y));
  system(sprintf('xdotool type --delay 2 -- %s', q(text)));
  system('xdotool key Return');
  settle(0.5);
end

% Lets the window handle what is queued for a while.
function settle(seconds)
  waited = tic;
  while toc(waited) < seconds
    drawnow;
    pause(0.05);
  end
end

% Where the pixel (row r, column c) of an image shown with axis image is on
% the screen: its axes' box keeps the data's aspect inside the axes' position.
function [x, y] = dataPoint(im, c, r)
  ax = ancestor(im, 'axes');
  screen = get(0, 'ScreenSize');
  p = getpixelposition(ax, true);
  xl = get(ax, 'XLim');
  yl = get(ax, 'YLim');
  scale = min(p(3) / diff(xl), p(4) / diff(yl));
  left = p(1) + (p(3) - scale * diff(xl)) / 2;
  top = p(2) + (p(4) + scale * diff(yl)) / 2;
  x = round(left + (c - xl(1)) * scale);
  y = round(screen(4) - top + (r - yl(1)) * scale);
end

% The question before a table is replaced, once it is shown (within 10 s).
function ask = waitForQuestion()
  waited = tic;
  ask = findall(0, 'Tag', 'ReplaceQuestion');
  while isempty(ask) && toc(waited) < 10
    settle(0.1);
    ask = findall(0, 'Tag', 'ReplaceQuestion');
  end
  settle(0.3);
end

function shot(dir, name)
  drawnow;
  system(['xwd -silent -name ''Torvane calibration'' -out ' fullfile(dir, [name '.xwd'])]);
end

% Waits for the work that a click started (the console says something or
% Stop lights up, within 3 s), then until the window is idle again.
function waitIdle(ui, seconds)
  fig = ancestor(ui.stop, 'figure');
  before = numel(consoleLines(fig));
  waited = tic;
  settle(0.1);
  while numel(consoleLines(fig)) == before && strcmp(get(ui.stop, 'Enable'), 'off') && ...
        toc(waited) < 3
    settle(0.05);
  end
  while strcmp(get(ui.stop, 'Enable'), 'on') && toc(waited) < seconds
    settle(0.1);
  end
  settle(0.2);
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

  % Started in the plane folder: the folder is open already.
  check(out, 'start-folder', strcmp(get(ui.folder, 'String'), planes), get(ui.folder, 'String'));

  % A folder that does not exist, typed in: the list is cleared, Build waits.
  typeInto(ui.folder, fullfile(dir, 'no-such-folder'));
  rows = get(ui.planeList, 'String');
  check(out, 'rejected-folder', strcmp(get(ui.build, 'Enable'), 'off') && numel(rows) == 1 && ...
        isempty(strfind(rows{1}, 'plane1')), sprintf('%s|', rows{:}));
  shot(dir, 'rejected');

  % Planes: the folder typed into its field.
  typeInto(ui.folder, planes);
  rows = get(ui.planeList, 'String');
  check(out, 'plane-list', numel(rows) == 9 && ~isempty(strfind(rows{2}, 'plane1.txt')) && ...
        ~isempty(strfind(rows{2}, '1 200')) && ~isempty(strfind(rows{9}, '35.000')), ...
        sprintf('%s|', rows{:}));
  check(out, 'table-size', strcmp(get(ui.width, 'String'), '640') && ...
        strcmp(get(ui.height, 'String'), '480'), ...
        [get(ui.width, 'String') ' x ' get(ui.height, 'String')]);

  % Build tables with the defaults (order 3, 15 surface terms), clicked.
  click(ui.build);
  waitIdle(ui, 60);
  check(out, 'build-files', exist(fullfile(planes, 'surfaces.cof'), 'file') == 2 && ...
        exist(fullfile(planes, 'surfaces.err'), 'file') == 2, 'surfaces.cof/.err missing');
  lines = consoleLines(fig);
  check(out, 'build-console', hasLine(lines, 'Successfully read 1200 points from file plane8.txt'), ...
        sprintf('%s|', lines{:}));
  shown = imageData(fig, 'ChiSquareImage');
  mexrun = fullfile(bin, 'mexrun');
  system(['cd ' q(planes) ' && ' q(mexrun) ' --nargout 1 --out ' q(dir) ' Mirelund ' ...
          q(fullfile(dir, 'reference.cof')) ' 640 480 8 3 15 > /dev/null']);
  reference = readnpy(fullfile(dir, 'out1.npy'));
  check(out, 'chisq-image', isequal(shown, reference) && isequal(size(shown), [480 640]), ...
        sprintf('shown %dx%d', size(shown, 1), size(shown, 2)));
  check(out, 'build-status', ~isempty(strfind(get(ui.buildStatus, 'String'), 'built')), ...
        get(ui.buildStatus, 'String'));

  % The report of the folder and its table, after the build: with its
  % chi-square map.
  report = fullfile(dir, 'report.html');
  actions.report(report);
  html = '';
  if exist(report, 'file') == 2
    html = fileread(report);
  end
  sections = {'<h2>Settings</h2>', '<h2>Planes</h2>', '<h2>Held-out errors</h2>', ...
              '<h2>Chi-square map</h2>', '<h2>Run log</h2>', 'data:image/png;base64,'};
  check(out, 'report', all(cellfun(@(t) ~isempty(strfind(html, t)), sections)) && ...
        numel(strfind(html, 'data:image/png;base64,')) == 2 && isempty(strfind(html, '<script')), ...
        sprintf('%d bytes', numel(html)));
  check(out, 'idle-after-report', strcmp(get(ui.build, 'Enable'), 'on') && ...
        strcmp(get(ui.stop, 'Enable'), 'off'), 'the buttons stayed busy');

  % Building again asks first; "Keep it" leaves the table as it was.
  before = fileread(fullfile(planes, 'surfaces.cof'));
  beforeStat = stat(fullfile(planes, 'surfaces.cof'));
  click(ui.build);
  ask = waitForQuestion();
  check(out, 'overwrite-question', numel(ask) == 1, sprintf('%d questions', numel(ask)));
  if numel(ask) == 1
    system(['xwd -silent -root -out ' fullfile(dir, 'question.xwd')]);
    click(findall(ask, 'Tag', 'ReplaceNo'));
    settle(0.5);
  end
  keptStat = stat(fullfile(planes, 'surfaces.cof'));
  check(out, 'overwrite-kept', strcmp(before, fileread(fullfile(planes, 'surfaces.cof'))) && ...
        keptStat.ino == beforeStat.ino && keptStat.mtime == beforeStat.mtime && ...
        isempty(findall(0, 'Tag', 'ReplaceQuestion')), 'the table changed');

  % A folder with a table and its run log shows them when it is opened.
  typeInto(ui.folder, planes);
  lines = consoleLines(fig);
  check(out, 'existing-table', ~isempty(strfind(get(ui.buildStatus, 'String'), '640 x 480')) && ...
        hasLine(lines, 'Run log ') && hasLine(lines, 'Performing calibration of order 3'), ...
        get(ui.buildStatus, 'String'));

  % Quality.
  [status, ~] = system([q(fullfile(bin, 'coftool')) ' validate --help']);
  click(ui.validate);
  waitIdle(ui, 120);
  if status == 0
    held = findall(fig, 'Tag', 'ViewHeldOutTable');
    sweep = findall(fig, 'Tag', 'ViewSweepTable');
    check(out, 'validate-tables', numel(held) == 1 && numel(sweep) == 1 && ...
          size(get(held, 'Data'), 1) == 9, 'the quality tables are missing');
    check(out, 'validate-json', exist(fullfile(planes, 'validate.json'), 'file') == 0 && ...
          exist(fullfile(planes, 'sweep.json'), 'file') == 0, 'JSON files in the plane folder');
    state = getappdata(fig, 'state');
    best = state.quality.sweep.recommended;
    settle(0.5);
    system(['xwd -silent -name ''Torvane calibration'' -out ' fullfile(dir, 'quality.xwd')]);
    click(ui.useBest);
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
  click(ui.build);
  waitIdle(ui, 60);
  console = getappdata(fig, 'console');
  errors = console.lines(strcmp(console.kinds, 'error'));
  check(out, 'mirelund-error-red', hasLine(errors, 'Error') && ...
        hasLine(errors, 'Mirelund built no tables'), sprintf('%s|', errors{:}));
  set(ui.table, 'String', 'surfaces.cof');

  % Planes a table cannot be built from: the build is refused in red, with the
  % reason in the status and the console.
  set(ui.width, 'String', '480');
  set(ui.height, 'String', '640');
  click(ui.build);
  waitIdle(ui, 30);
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
  click(ui.build);
  waitIdle(ui, 30);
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
  % Float TIFF and PLY through coftool apply, from the same phase map.
  actions.saveHeight(fullfile(dir, 'height.tif'));
  tiff = readtiffmap(fullfile(dir, 'height.tif'));
  check(out, 'save-tiff', isequal(size(tiff), size(height)) && ...
        max(abs(double(tiff(:)) - height(:))) < 1e-3, 'the TIFF map differs');
  actions.saveHeight(fullfile(dir, 'height.ply'));
  fid = fopen(fullfile(dir, 'height.ply'), 'r');
  head = fread(fid, 40, 'char=>char')';
  fclose(fid);
  check(out, 'save-height-ply', strncmp(head, sprintf('ply\nformat binary_little_endian'), 30), head);

  % The height under the pointer, moved there by the X server.
  im = findall(fig, 'Tag', 'HeightImage');
  [x, y] = dataPoint(im, 300, 200);
  system(sprintf('xdotool mousemove %d %d', x - 3, y - 3));
  settle(0.2);
  system(sprintf('xdotool mousemove %d %d', x, y));
  settle(0.5);
  shown = regexp(get(ui.readout, 'String'), '(\d+), (\d+): (-?[0-9.]+) mm', 'tokens', ...
                 'once');
  good = numel(shown) == 3;
  if good
    r = str2double(shown{1});
    c = str2double(shown{2});
    good = abs(r - 200) <= 6 && abs(c - 300) <= 6 && ...
           strcmp(shown{3}, sprintf('%.4f', height(r, c)));
  end
  check(out, 'height-readout', good, get(ui.readout, 'String'));

  % A line profile: Profile, then two clicks on the map.
  click(ui.profile);
  [x1, y1] = dataPoint(im, 100, 240);
  [x2, y2] = dataPoint(im, 540, 240);
  system(sprintf('xdotool mousemove %d %d click 1', x1, y1));
  settle(0.3);
  system(sprintf('xdotool mousemove %d %d click 1', x2, y2));
  settle(0.8);
  profile = findall(fig, 'Tag', 'ProfileLine');
  good = numel(profile) == 1;
  if good
    ys = get(profile, 'YData');
    shownEnds = getappdata(fig, 'profile').ends;
    good = numel(ys) > 400 && abs(ys(1) - height(shownEnds(1, 2), shownEnds(1, 1))) < 1e-9 && ...
           abs(ys(end) - height(shownEnds(2, 2), shownEnds(2, 1))) < 1e-9;
  end
  check(out, 'profile', good, sprintf('%d profile lines', numel(profile)));
  shot(dir, 'profile');

  % Sigma and range beside the height map: a real click on "Sigma, range"
  % makes the table's uncertainty model as a job (the one file it writes
  % beside the planes), then coftool apply --sigma --range into the job's
  % private folder; the window's maps are coftool's own.
  unc = fullfile(planes, 'surfaces.unc');
  if exist(unc, 'file') == 2
    delete(unc);
  end
  click(ui.uncertainty);
  waitIdle(ui, 60);
  check(out, 'uncertainty-model', exist(unc, 'file') == 2, 'no surfaces.unc');
  system([q(fullfile(bin, 'coftool')) ' apply ' q(cof) ' ' q(fullfile(scene, 'scene_phase.npy')) ...
          ' ' q(fullfile(dir, 'unc-height.npy')) ' --sigma ' q(fullfile(dir, 'sigma.npy')) ...
          ' --range ' q(fullfile(dir, 'range.npy'))]);
  sigma = imageData(fig, 'SigmaImage');
  expected = readnpy(fullfile(dir, 'sigma.npy'));
  finite = sigma(isfinite(sigma));
  check(out, 'sigma-map', isequal(size(sigma), size(expected)) && ...
        isequaln(sigma, double(expected)) && median(finite) > 0.001 && median(finite) < 0.1 && ...
        isequal(imageData(fig, 'HeightImage'), height), ...
        sprintf('%d x %d, median %.4g', size(sigma, 1), size(sigma, 2), median(finite)));
  range = imageData(fig, 'RangeImage');
  check(out, 'range-map', isequaln(range, double(readnpy(fullfile(dir, 'range.npy')))), ...
        'differs from coftool apply --range');
  settle(0.5);
  shot(dir, 'uncertainty');
  % With the model beside the table, Apply shows the three maps at once.
  actions.applyPhase(fullfile(scene, 'scene_phase.npy'));
  check(out, 'apply-with-sigma', isequaln(imageData(fig, 'SigmaImage'), sigma), ...
        'Apply did not show the uncertainty map');

  % Drift: the planes at 0 and 35 mm measured again on the same rig, and with
  % the projector's phase moved by 0.05 rad.
  names = {'drift-pass', 'drift-fail'};
  for moved = [0 1]
    again = fullfile(dir, sprintf('drift%d', moved));
    mkdir(again);
    system([q(fullfile(bin, 'planegen')) ' --size 640x480 --planes 2 --first 0 --step 35 ' ...
            '--spacing 16 --phase-noise 0.01 --seed 7 --phase-offset ' sprintf('%g', 0.05 * moved) ...
            ' --out ' q(again) ' > /dev/null']);
    actions.drift(again, 0.05);
    verdict = findall(fig, 'Tag', 'ViewDriftVerdict');
    good = numel(verdict) == 1;
    if good
      colour = get(verdict, 'Color');
      if moved
        good = strncmp(get(verdict, 'String'), 'FAIL', 4) && colour(1) > 0.5 && colour(2) < 0.2 && ...
               ~isempty(regexp(get(ui.qualityText, 'String'), 'bias -0\.1[5-9]', 'once'));
      else
        good = strncmp(get(verdict, 'String'), 'PASS', 4) && colour(2) > 0.4 && colour(1) < 0.2;
      end
    end
    check(out, names{1 + moved}, good, ...
          get(ui.qualityText, 'String'));
  end
  settle(1);
  shot(dir, 'drift');
  % Measure: one call of coftool measure on a scene's three recordings, into
  % a folder of the user's; the window shows the heights (and sigma) it wrote.
  recorded = fullfile(dir, 'recorded');
  mkdir(fullfile(recorded, 'r'));
  mkdir(fullfile(recorded, 's'));
  system([q(fullfile(bin, 'planegen')) ' --size 640x480 --planes 2 --first 0 --step 35 ' ...
          '--phase-noise 0.01 --seed 3 --recordings ' q(fullfile(recorded, 'r')) ' --scene ' ...
          q(fullfile(recorded, 's')) ' > /dev/null']);
  measured = fullfile(dir, 'measured');
  actions.measure(cellfun(@(f) fullfile(recorded, 's', f), {'f1.hxf', 'f8.hxf', 'f64.hxf'}, ...
                          'UniformOutput', false), '1,8,64', measured);
  good = exist(fullfile(measured, 'height.npy'), 'file') == 2 && ...
         exist(fullfile(measured, 'measure.json'), 'file') == 2;
  if good
    good = isequaln(imageData(fig, 'MeasuredHeight'), readnpy(fullfile(measured, 'height.npy'))) && ...
           isequaln(imageData(fig, 'MeasuredSigma'), readnpy(fullfile(measured, 'sigma.npy')));
  end
  check(out, 'measure', good, 'the measured maps differ or are missing');
  % The model belongs to this table only: the rebuild below replaces it.
  delete(unc);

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

  % Back to the demo planes for the picture: a fresh build, the chi-square map
  % (the table replaced on the question's "Replace").
  actions.setFolder(planes);
  click(ui.build);
  click(findall(waitForQuestion(), 'Tag', 'ReplaceYes'));
  waitIdle(ui, 60);
  afterStat = stat(fullfile(planes, 'surfaces.cof'));
  check(out, 'rebuilt', afterStat.ino ~= beforeStat.ino || afterStat.mtime ~= beforeStat.mtime, ...
        'the table was not replaced');
  check(out, 'window-alive', ishandle(fig), 'the window is gone');
end

% A build of several seconds: its progress on screen, then one stopped.
function runLongBuild(fig, dir, out)
  ui = getappdata(fig, 'ui');
  big = fullfile(dir, 'big');
  typeInto(ui.folder, big);
  order = get(ui.order, 'String');
  check(out, 'settings-file', strcmp(get(ui.width, 'String'), '2448') && ...
        strcmp(order{get(ui.order, 'Value')}, '10'), ...
        [get(ui.width, 'String') ' ' order{get(ui.order, 'Value')}]);
  % Where the progress bar is on the screen, from the top left.
  [x, y] = screenPoint(ui.progressAxes);
  p = getpixelposition(ui.progressAxes, true);
  fid = fopen(fullfile(dir, 'progress.txt'), 'w');
  fprintf(fid, '%d %d %d %d\n', round(x - p(3) / 2), round(y - p(4) / 2), round(p(3)), ...
          round(p(4)));
  fclose(fid);
  system(sprintf(['(for k in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do xwd -root -silent ' ...
                  '-out %s/progress-$k.xwd; sleep 0.3; done; touch %s/progress-done) ' ...
                  '> /dev/null 2>&1 &'], dir, dir));
  click(ui.build);
  waitIdle(ui, 120);
  status = get(ui.buildStatus, 'String');
  seconds = str2double(regexp(status, 'built in ([0-9.]+) s', 'tokens', 'once'));
  check(out, 'long-build', exist(fullfile(big, 'surfaces.cof'), 'file') == 2 && ...
        ~isempty(seconds) && seconds >= 2, status);
  waited = tic;
  while ~exist(fullfile(dir, 'progress-done'), 'file') && toc(waited) < 30
    settle(0.2);
  end

  % Built again, and stopped: the table stays as it was.
  cof = fullfile(big, 'surfaces.cof');
  fid = fopen(cof, 'r');
  before = fread(fid, Inf, 'uint8=>uint8');
  fclose(fid);
  beforeStat = stat(cof);
  click(ui.build);
  ask = waitForQuestion();
  click(ui.stop, 1.5);
  click(findall(ask, 'Tag', 'ReplaceYes'));
  waitIdle(ui, 60);
  fid = fopen(cof, 'r');
  after = fread(fid, Inf, 'uint8=>uint8');
  fclose(fid);
  afterStat = stat(cof);
  lines = consoleLines(fig);
  check(out, 'stopped', isequal(before, after) && afterStat.ino == beforeStat.ino && ...
        afterStat.mtime == beforeStat.mtime && ...
        ~isempty(strfind(get(ui.buildStatus, 'String'), 'stopped')) && ...
        hasLine(lines, 'Build stopped'), get(ui.buildStatus, 'String'));
  check(out, 'idle-after-stop', strcmp(get(ui.build, 'Enable'), 'on') && ...
        strcmp(get(ui.stop, 'Enable'), 'off'), 'the buttons stayed busy');
  shot(dir, 'stopped');
end

% The installed tree's window, with the build tree out of sight: started in a
% plane folder, it builds a table with the installed plug-ins.
function runInstalled(fig, dir, out)
  ui = getappdata(fig, 'ui');
  planes = fullfile(dir, 'planes');
  tree = fullfile(dir, 'tree');
  check(out, 'installed-code', strncmp(which('calibrationwindow'), tree, numel(tree)) && ...
        strncmp(which('Mirelund'), fullfile(tree, 'octave'), numel(tree) + 7), ...
        [which('calibrationwindow') ' ' which('Mirelund')]);
  check(out, 'installed-help', ~isempty(strfind(evalc('help Mirelund'), 'CHISQ = MIRELUND')), ...
        'help Mirelund');
  check(out, 'start-folder', strcmp(get(ui.folder, 'String'), planes), get(ui.folder, 'String'));
  click(ui.build);
  waitIdle(ui, 60);
  check(out, 'installed-build', exist(fullfile(planes, 'surfaces.cof'), 'file') == 2 && ...
        ~isempty(strfind(get(ui.buildStatus, 'String'), 'built')), get(ui.buildStatus, 'String'));
end

% Two starts of the window: the first opens a folder, takes other settings
% and saves them beside the planes; the second, started elsewhere, has them.
function runRemember(fig, dir, out, first)
  ui = getappdata(fig, 'ui');
  planes = fullfile(dir, 'planes');
  if first
    typeInto(ui.folder, planes);
    set(ui.order, 'Value', 4);
    set(ui.table, 'String', 'day1.cof');
    click(ui.saveSettings);
    check(out, 'saved-settings', exist(fullfile(planes, 'fringecal.settings'), 'file') == 2, ...
          'no fringecal.settings');
  else
    order = get(ui.order, 'String');
    check(out, 'remembered', strcmp(get(ui.folder, 'String'), planes) && ...
          strcmp(order{get(ui.order, 'Value')}, '5') && ...
          strcmp(get(ui.table, 'String'), 'day1.cof') && ...
          strcmp(get(ui.build, 'Enable'), 'on'), ...
          sprintf('%s, order %s, %s', get(ui.folder, 'String'), order{get(ui.order, 'Value')}, ...
                  get(ui.table, 'String')));
  end
end

% Screening and the ripple: a plane folder with a fringe-order patch, spikes
% and a ripple of 0.05 rad at k = 4.  Screened into a folder given (the dialog's
% answer), the screened planes taken by a click, the ripple measured by a
% click, then taken out into another folder, which the window builds from.
function runSteps(fig, dir, out)
  ui = getappdata(fig, 'ui');
  actions = getappdata(fig, 'TorvaneActions');
  faulty = fullfile(dir, 'faulty');
  screened = fullfile(dir, 'screened');
  corrected = fullfile(dir, 'corrected');
  check(out, 'steps-start', strcmp(get(ui.folder, 'String'), faulty) && ...
        strcmp(get(ui.screen, 'Enable'), 'on'), get(ui.folder, 'String'));
  actions.screen(screened);
  table = findall(fig, 'Tag', 'ViewScreenTable');
  data = {};
  if numel(table) == 1
    data = get(table, 'Data');
  end
  check(out, 'screen-counts', size(data, 1) == 9 && strcmp(data{3, 4}, '96') && ...
        strcmp(data{3, 5}, '3') && strcmp(data{1, 4}, '0') && strcmp(data{9, 2}, '9 600') && ...
        exist(fullfile(screened, 'plane8.txt'), 'file') == 2, sprintf('%s|', data{:}));
  named = findall(fig, 'Tag', 'ViewScreenSamples');
  check(out, 'screen-samples', numel(named) == 1 && size(get(named, 'Data'), 1) == 99, ...
        'the samples named');
  settle(0.5);
  shot(dir, 'screen');
  click(findall(fig, 'Tag', 'ViewUseScreened'));
  settle(0.5);
  check(out, 'screen-use', strcmp(get(ui.folder, 'String'), screened) && ...
        strcmp(get(ui.width, 'String'), '640') && strcmp(get(ui.build, 'Enable'), 'on'), ...
        get(ui.folder, 'String'));

  click(ui.ripple);
  waitIdle(ui, 60);
  line = get(ui.rippleText, 'String');
  amplitude = str2double(regexp(line, '^(0\.0\d+) rad, 0\.1\d+ mm at k = 4$', 'tokens', 'once'));
  check(out, 'ripple-line', numel(amplitude) == 1 && abs(amplitude - 0.05) < 0.005 && ...
        numel(findall(fig, 'Tag', 'ViewRippleTable')) == 1, line);
  listing = readdir(screened);
  check(out, 'ripple-nothing-written', numel(listing) == 10, sprintf('%d entries', numel(listing)));
  settle(0.5);
  shot(dir, 'ripple');

  actions.correctRipple(corrected);
  check(out, 'ripple-corrected', strcmp(get(ui.folder, 'String'), corrected) && ...
        exist(fullfile(corrected, 'ripple.json'), 'file') == 2 && ...
        exist(fullfile(corrected, 'surfaces.cof'), 'file') == 2 && ...
        ~isempty(strfind(get(ui.buildStatus, 'String'), 'built')) && ...
        ~isempty(strfind(get(ui.rippleText, 'String'), 'taken out')), ...
        [get(ui.buildStatus, 'String') ' | ' get(ui.rippleText, 'String')]);
  % The scene measured with that table: its ripple taken out as the planes' was.
  scene = fullfile(dir, 'scene');
  bin = fileparts(fileparts(which('calibrationwindow')));
  system([q(fullfile(bin, 'coftool')) ' apply ' q(fullfile(corrected, 'surfaces.cof')) ' ' ...
          q(fullfile(scene, 'scene_phase.npy')) ' ' q(fullfile(dir, 'expected.npy')) ...
          ' --ripple ' q(fullfile(corrected, 'ripple.json'))]);
  actions.applyPhase(fullfile(scene, 'scene_phase.npy'));
  height = imageData(fig, 'HeightImage');
  expected = readnpy(fullfile(dir, 'expected.npy'));
  truth = readnpy(fullfile(scene, 'scene_height.npy'));
  rms = sqrt(mean((height(:) - truth(:)) .^ 2));
  check(out, 'ripple-apply', isequal(size(height), size(expected)) && ...
        max(abs(height(:) - expected(:))) < 1e-6 && rms < 0.06, sprintf('rms %.4f mm', rms));
  click(ui.ripple);
  waitIdle(ui, 60);
  check(out, 'ripple-gone', strcmp(get(ui.rippleText, 'String'), 'not significant'), ...
        get(ui.rippleText, 'String'));

  % Screening into a folder that holds plane files asks first.
  before = fileread(fullfile(screened, 'plane3.txt'));
  actions.screen(screened);
  ask = waitForQuestion();
  check(out, 'screen-asks', numel(ask) == 1, sprintf('%d questions', numel(ask)));
  if numel(ask) == 1
    click(findall(ask, 'Tag', 'ReplaceNo'));
  end
  check(out, 'screen-kept', strcmp(before, fileread(fullfile(screened, 'plane3.txt'))), ...
        'the screened files changed');
end

% On a screen of the test's size: every control inside the screen and the
% figure, and every label's and button's text within its control.
function runFit(fig, dir, out)
  ui = getappdata(fig, 'ui');
  click(ui.validate);
  waitIdle(ui, 120);
  click(ui.ripple);
  waitIdle(ui, 60);
  settle(0.5);
  screen = get(0, 'ScreenSize');
  figPos = getpixelposition(fig);
  outside = {};
  cut = {};
  handles = [findall(fig, 'Type', 'uicontrol'); findall(fig, 'Type', 'uipanel')];
  probe = uicontrol('Parent', fig, 'Style', 'text', 'Units', 'pixels', 'Visible', 'off');
  tightest = 0;
  for k = 1:numel(handles)
    h = handles(k);
    if ~strcmp(get(h, 'Visible'), 'on')
      continue;
    end
    p = getpixelposition(h, true);
    name = get(h, 'Tag');
    if strcmp(get(h, 'Type'), 'uicontrol')
      name = sprintf('%s "%s"', name, strtrim(sprintf('%s ', cellstr(get(h, 'String')){:})));
    else
      name = sprintf('panel %s', get(h, 'Title'));
    end
    % (from the screen's lower left, as screenPoint says)
    if p(1) < figPos(1) - 1 || p(2) < figPos(2) - 1 || p(1) + p(3) > figPos(1) + figPos(3) + 1 || ...
       p(2) + p(4) > figPos(2) + figPos(4) + 1 || p(1) < 0 || p(2) < 0 || ...
       p(1) + p(3) > screen(3) + 1 || p(2) + p(4) > screen(4) + 1
      outside{end + 1} = sprintf('%s at %s', name, mat2str(round(p))); %#ok<AGROW>
    end
    if ~strcmp(get(h, 'Type'), 'uicontrol') || ...
       ~any(strcmp(get(h, 'Style'), {'text', 'pushbutton', 'popupmenu'}))
      continue;
    end
    lines = cellstr(get(h, 'String'));
    if strcmp(get(h, 'Style'), 'text')
      lines = regexp(get(h, 'String'), '\n', 'split');
    end
    set(probe, 'FontSize', get(h, 'FontSize'), 'FontWeight', get(h, 'FontWeight'), ...
        'FontName', get(h, 'FontName'));
    widest = 0;
    tall = 0;
    for m = 1:numel(lines)
      set(probe, 'String', lines{m});
      e = get(probe, 'Extent');
      widest = max(widest, e(3));
      tall = max(tall, e(4));
    end
    pad = 2;
    if ~strcmp(get(h, 'Style'), 'text')
      pad = 8 + 16 * strcmp(get(h, 'Style'), 'popupmenu');  % the frame; the popup's arrow
    end
    rows = numel(lines) * strcmp(get(h, 'Style'), 'text') + ~strcmp(get(h, 'Style'), 'text');
    tightest = max(tightest, widest / max(1, p(3) - pad));
    if widest > p(3) - pad || rows * tall > p(4) + 2
      cut{end + 1} = sprintf('%s: %dx%d in %dx%d', name, round(widest), round(rows * tall), ...
                             round(p(3)), round(p(4))); %#ok<AGROW>
    end
  end
  delete(probe);
  check(out, 'fit-inside', isempty(outside), sprintf('%s; ', outside{:}));
  check(out, 'fit-text', isempty(cut) && tightest > 0.5, sprintf('%s; ', cut{:}));
  fprintf(out, 'info tightest text: %.2f of its control''s width\n', tightest);
  check(out, 'fit-figure', figPos(1) >= 0 && figPos(2) >= 0 && figPos(1) + figPos(3) <= screen(3) ...
        && figPos(2) + figPos(4) <= screen(4), mat2str(figPos));
  system(['xwd -silent -root -out ' fullfile(dir, 'fit.xwd')]);
end

gui_dir = getenv('TORVANE_GUI_TEST_DIR');
gui_out = fopen(fullfile(gui_dir, 'results.txt'), 'w');
gui_fig = findall(0, 'Type', 'figure', 'Tag', 'TorvaneCalibration');
check(gui_out, 'one-window', numel(gui_fig) == 1, sprintf('%d windows', numel(gui_fig)));
try
  if strcmp(getenv('TORVANE_GUI_STEP'), 'long')
    runLongBuild(gui_fig(1), gui_dir, gui_out);
  elseif strncmp(getenv('TORVANE_GUI_STEP'), 'remember', 8)
    runRemember(gui_fig(1), gui_dir, gui_out, strcmp(getenv('TORVANE_GUI_STEP'), 'remember1'));
  elseif strcmp(getenv('TORVANE_GUI_STEP'), 'installed')
    runInstalled(gui_fig(1), gui_dir, gui_out);
  elseif strcmp(getenv('TORVANE_GUI_STEP'), 'steps')
    runSteps(gui_fig(1), gui_dir, gui_out);
  elseif strcmp(getenv('TORVANE_GUI_STEP'), 'fit')
    runFit(gui_fig(1), gui_dir, gui_out);
  else
    runChecks(gui_fig(1), gui_dir, gui_out);
  end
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
