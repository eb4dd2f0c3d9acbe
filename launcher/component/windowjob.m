function job = windowjob(what, varargin)
%WINDOWJOB Long work of the calibration window, in a process of its own.
%   JOB = WINDOWJOB('start', MAKEARGV, FOLDER, TERMINAL) runs the program
%   ARGV{1} with the arguments ARGV{2:end}, ARGV = MAKEARGV(JOB.folder), in FOLDER (the only place a data folder is
%   ever current) and returns at once; Octave stays in its own folder and the
%   window keeps drawing while the work runs.  Its output and error output go
%   to one file in a private folder (JOB.folder, mode 0700) that nobody else
%   can write.  With TERMINAL true the program's error output is a terminal,
%   so that a program that draws a progress bar only there (Mirelund) draws
%   it.
%   JOB = WINDOWJOB('poll', JOB) reads what the work has printed so far
%   (JOB.output, with a progress bar's redraws left out, and JOB.bar, the text
%   of the bar last drawn) and whether it has ended (JOB.done, JOB.status).
%   JOB = WINDOWJOB('stop', JOB) ends the work and everything it started.
%   WINDOWJOB('finish', JOB) removes the private folder.

  switch what
    case 'start'
      job = start(varargin{:});
    case 'poll'
      job = poll(varargin{1});
    case 'stop'
      job = stop(varargin{1});
    case 'finish'
      job = varargin{1};
      if ~isempty(job.folder) && exist(job.folder, 'dir')
        confirm_recursive_rmdir(false, 'local');
        rmdir(job.folder, 's');
      end
    otherwise
      error('windowjob:usage', 'unknown request %s', what);
  end
end

function text = quoted(text)
  text = ['''' strrep(text, '''', '''\''''') ''''];
end

function job = start(makeArgv, folder, terminal)
  [status, made] = system('mktemp -d "${TMPDIR:-/tmp}/torvane-job.XXXXXXXX"');
  made = strtrim(made);
  if status ~= 0 || isempty(made) || ~exist(made, 'dir')
    error('windowjob:folder', 'cannot make a private folder for the work: %s', made);
  end
  job = struct('folder', made, 'pid', 0, 'done', false, 'status', -1, 'output', '', ...
               'bar', '', 'started', tic, 'stopped', false);
  argv = makeArgv(made);
  command = strjoin(cellfun(@quoted, argv, 'UniformOutput', false), ' ');
  if terminal
    % script(1) gives the program a terminal and copies what it shows.
    command = ['SHELL=/bin/sh script -qefc ' quoted(command) ' /dev/null'];
  end
  out = fullfile(made, 'output');
  part = quoted(fullfile(made, 'rc.part'));
  rc = quoted(fullfile(made, 'rc'));
  % A session of its own; Stop signals the shell, which hands the signal on
  % to the program (and ends what is left of the session after a while).  The
  % exit status arrives whole, renamed into place, once the program has ended.
  script = ['echo $$ > ' quoted(fullfile(made, 'pid')) '; ' ...
            'if cd ' quoted(folder) '; then ' command ' > ' quoted(out) ' 2>&1 < /dev/null & ' ...
            'c=$!; trap ''kill -TERM $c 2>/dev/null'' TERM; wait $c; st=$?; ' ...
            'while kill -0 $c 2>/dev/null; do wait $c; st=$?; done; ' ...
            'else echo "cannot enter the folder" > ' quoted(out) '; st=126; fi; ' ...
            'echo $st > ' part '; mv ' part ' ' rc];
  system(['setsid /bin/sh -c ' quoted(script) ' < /dev/null > /dev/null 2>&1'], false, 'async');
  waited = tic;
  while job.pid == 0 && toc(waited) < 10
    job.pid = readNumber(fullfile(made, 'pid'));
    if job.pid == 0
      pause(0.02);
    end
  end
end

function value = readNumber(file)
  value = 0;
  [fid, ~] = fopen(file, 'r');
  if fid < 0
    return;
  end
  text = fread(fid, 64, 'char=>char')';
  fclose(fid);
  number = str2double(strtrim(text));
  if isfinite(number)
    value = number;
  end
end

function job = poll(job)
  rc = fullfile(job.folder, 'rc');
  finished = exist(rc, 'file') == 2;
  [fid, ~] = fopen(fullfile(job.folder, 'output'), 'r');
  if fid >= 0
    raw = fread(fid, Inf, 'char=>char')';
    fclose(fid);
    [job.output, job.bar] = splitBar(raw);
  end
  if finished
    job.status = readNumber(rc);
    job.done = true;
  end
end

% A terminal's output as lines, the progress bar's redraws taken out: a bar is
% drawn after a carriage return and erased with blanks.
function [text, bar] = splitBar(raw)
  raw = strrep(raw, sprintf('\r\n'), sprintf('\n'));
  lines = regexp(raw, '\n', 'split');
  bar = '';
  kept = {};
  for k = 1:numel(lines)
    parts = regexp(lines{k}, '\r', 'split');
    rest = {};
    for m = 1:numel(parts)
      if ~isempty(regexp(parts{m}, '^\[[#-]+\]', 'once'))
        bar = parts{m};
      elseif ~isempty(strtrim(parts{m}))
        rest{end + 1} = parts{m}; %#ok<AGROW>
      end
    end
    if ~isempty(rest) || isempty(parts{1}) && numel(parts) == 1
      kept{end + 1} = strjoin(rest, ''); %#ok<AGROW>
    end
  end
  % A bar that was erased afterwards is no longer shown.
  if ~isempty(lines) && ~isempty(regexp(lines{end}, '\r\s+$', 'once'))
    bar = '';
  end
  text = strjoin(kept, sprintf('\n'));
end

function job = stop(job)
  job.stopped = true;
  fclose(fopen(fullfile(job.folder, 'stopped'), 'w'));
  if job.pid > 0
    kill(job.pid, 15);
  end
  waited = tic;
  while toc(waited) < 5
    job = poll(job);
    if job.done
      return;
    end
    pause(0.05);
  end
  if job.pid > 0
    kill(-job.pid, 9);
  end
  job.done = true;
end
