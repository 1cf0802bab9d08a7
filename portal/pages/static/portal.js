// The store's pages: the page commands they send to the client, and the functions the client
// calls in them (ButtonSwitch, SwitchStatus, DownloadExist, SetGameInfo, AddGame, DeleteGame,
// ShowPanel, SwitchGameStatus, AddLocalGame, UpdateLocalGameTime, AddMessage, setSource,
// setDevice, Attend.show). The portal fills window.PORTAL before this file runs.
(function () {
  'use strict';
  var P = window.PORTAL || {};
  var games = P.games || {};
  var portal = window.portal = {};
  var state = {button: '', status: {}, progress: {}, downloads: {}, installed: {}, localTime: '',
               localGame: ''};
  // The games the portal knows are installed on the user's computer (the service asked for
  // their details to install them).
  (P.installed || []).forEach(function (id) { state.installed[id] = true; });
  var polling = null;

  function byId(id) { return document.getElementById(id); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function onReady(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn);
    else fn();
  }
  portal.byId = byId;
  portal.el = el;

  // The client hears page commands as navigations: each goes through a hidden frame of its
  // own, so the page stays where it is.
  portal.command = function (url) {
    if (window.__report) window.__report('__command', [url]);
    var frame = document.createElement('iframe');
    frame.className = 'command-frame';
    frame.setAttribute('aria-hidden', 'true');
    frame.src = url;
    (document.body || document.documentElement).appendChild(frame);
    setTimeout(function () { frame.remove(); }, 5000);
  };
  portal.downloadUrl = function (id) {
    return 'http://' + P.hosts.download + '/games/' + encodeURIComponent(id) +
           '.torrent?uuid=' + encodeURIComponent(id);
  };
  // Signed out, a download asks the client for its login first; false then. Only the
  // store's own games are asked for.
  portal.download = function (id) {
    if (!games[id]) return false;
    if (!P.user) {
      portal.toast('请先登录，登录后即可下载');
      portal.command('client://need-login/');
      return false;
    }
    portal.command('client://download-game/' + id + '@' + portal.downloadUrl(id));
    portal.toast('已加入下载队列：' + portal.name(id));
    return true;
  };
  portal.redownload = function (id) {
    portal.command('client://re-download-game/' + id + '@' + portal.downloadUrl(id));
  };
  portal.name = function (id) { return games[id] ? games[id].name : id; };
  portal.cover = function (id) { return '/static/covers/' + encodeURIComponent(id) + '.svg'; };
  portal.price = function (fen) {
    return fen ? '¥' + (fen / 100).toFixed(2) : '免费';
  };

  var toastTimer = null;
  portal.toast = function (text) {
    var box = byId('toast');
    if (!box) { box = el('div', 'toast'); box.id = 'toast'; document.body.appendChild(box); }
    box.textContent = text;
    box.classList.add('shown');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { box.classList.remove('shown'); }, 3000);
  };

  // ---- store cards: a list of game ids drawn from the <template id="card-template">
  portal.drawCards = function (holder, ids) {
    var template = byId('card-template');
    if (!holder || !template) return;
    holder.textContent = '';
    ids.forEach(function (id) {
      var g = games[id];
      if (!g) return;
      var card = template.content.firstElementChild.cloneNode(true);
      card.dataset.game = id;
      card.querySelector('.cover').src = portal.cover(id);
      card.querySelector('.cover').alt = g.name;
      card.querySelector('.name').textContent = g.name;
      card.querySelector('.line').textContent = g.line;
      card.querySelector('.price').textContent = portal.price(g.price);
      if (!g.price) card.querySelector('.price').classList.add('free');
      card.querySelectorAll('a.to-game').forEach(function (a) { a.href = '/game/show/id/' + id; });
      var button = card.querySelector('.download');
      button.id = 'download-' + id;
      button.textContent = g.price ? '下载试玩' : '免费下载';
      button.addEventListener('click', function (ev) { ev.preventDefault(); portal.download(id); });
      holder.appendChild(card);
    });
    if (!holder.children.length) holder.appendChild(el('p', 'empty', '没有找到相关游戏'));
  };

  // ---- the game button of the game page and of the library's chosen game
  function drawGameButton() {
    var button = byId('game-button');
    if (!button || !P.game) return;
    var id = P.game, status = state.status[id], label, action = null, busy = false;
    var b = state.button;
    if (b === 'running') { label = '游戏运行中'; busy = true; }
    else if (b === 'normal') { label = '开始游戏'; action = 'client://start-game/' + id; }
    else if (b === 'installing') { label = '正在安装…'; busy = true; }
    else if (status === 'normal') { label = '安装游戏'; action = 'install'; }
    else if (b === 'downloading' || status === 'downloading') {
      var p = state.progress[id];
      label = '下载中' + (p ? ' ' + p.percent + '%' : '…');
      busy = true;
    } else { label = '下载游戏'; action = 'download'; }
    button.textContent = label;
    button.disabled = busy;
    button.dataset.action = action || '';
    button.className = 'button big ' + (busy ? 'busy' : b === 'normal' ? 'play' : 'primary');
    var bar = byId('game-progress');
    if (bar) {
      // The bar shows once the client told how far the download is; an empty bar says
      // nothing.
      var p2 = state.progress[id];
      var shown = (b === 'downloading' || status === 'downloading') && status !== 'normal' && !!p2;
      bar.hidden = !shown;
      if (shown) {
        bar.querySelector('.fill').style.width = p2.percent + '%';
        bar.querySelector('.text').textContent = p2.size + '  ' + p2.speed;
      }
    }
    var detail = byId('library-link');
    if (detail) detail.hidden = b !== 'normal';
    watchGame();
  }
  portal.gameButtonClick = function () {
    var button = byId('game-button');
    var id = P.game;
    var action = button && button.dataset.action;
    if (!action) return;
    if (action === 'download') {
      if (!portal.download(id)) return;
      state.status[id] = 'downloading';
      state.button = 'downloading';
      drawGameButton();
    } else if (action === 'install') {
      portal.command('client://install-game/' + id);
      state.button = 'installing';
      drawGameButton();
    } else {
      portal.command(action);
    }
  };
  // While the shown game downloads, ask the client how it goes; nothing ticks otherwise.
  function watchGame() {
    var id = P.game;
    var busy = (!P.test || P.poll) && id && state.status[id] !== 'normal' &&
               (state.button === 'downloading' || state.status[id] === 'downloading');
    if (busy && !polling) {
      polling = setInterval(function () {
        portal.command('client://download-update/');
        portal.command('client://check-game-status/' + id);
      }, 2000);
    } else if (!busy && polling) {
      clearInterval(polling);
      polling = null;
    }
  }

  window.ButtonSwitch = function (name) {
    state.button = String(name);
    // The button of the game shown tells whether it is installed ("normal": ready to start).
    if (P.game) {
      state.installed[P.game] = state.button === 'normal' || state.button === 'running';
      drawLibraryState(P.game);
    }
    drawGameButton();
  };
  window.SwitchStatus = function (key, status) {
    state.status[key] = String(status);
    // The download finished, or never started (the client refused it, the disk is full):
    // the button no longer waits for it.
    if (key === P.game && (status === 'normal' || status === 'download') &&
        state.button === 'downloading') {
      state.button = 'init';
    }
    drawGameButton();
  };
  window.DownloadExist = function () {
    portal.toast('该游戏已在下载列表中，请到下载管理查看');
  };
  // The last play of the local game the page asked about (shown or started); a store game's
  // play is the portal's own, written into the page.
  window.UpdateLocalGameTime = function (time) {
    state.localTime = String(time);
    var row = state.localGame &&
        document.querySelector('#local-games [data-game="' + CSS.escape(state.localGame) + '"]');
    var e = row && row.querySelector('.time');
    if (e) e.textContent = time ? '上次游戏：' + time : '还没有玩过';
  };

  // ---- progress: the game page, the library and the downloader all draw SetGameInfo
  window.SetGameInfo = function (key, percent, added, left, sizes, speed, done, total) {
    var p = {percent: Number(percent) || 0, added: added, left: left, size: sizes,
             speed: speed, done: done, total: total};
    state.progress[key] = p;
    if (key === P.game) drawGameButton();
    drawLibraryState(key);
    drawDownload(key);
  };
  // A game's line in the library's list: installed, downloaded, or how far its download is.
  function drawLibraryState(key) {
    var item = document.querySelector('.library-item[data-game="' + CSS.escape(key) + '"] .state');
    if (!item) return;
    var p = state.progress[key];
    item.textContent = state.installed[key] ? '已安装' : !p ? '' :
        p.percent >= 100 ? '已下载' : '下载中 ' + p.percent + '%';
  }

  // ---- the downloader page
  function downloadRow(key) {
    return document.querySelector('.download-row[data-game="' + CSS.escape(key) + '"]');
  }
  function drawDownload(key) {
    var row = downloadRow(key);
    if (!row) return;
    var d = state.downloads[key] || {};
    var p = state.progress[key];
    var done = d.done || (p && p.percent >= 100);
    var installed = !!state.installed[key];
    row.classList.toggle('done', !!done);
    row.classList.toggle('paused', d.status === 'normal' && !done);
    var percent = done ? 100 : p ? p.percent : 0;
    row.querySelector('.fill').style.width = percent + '%';
    row.querySelector('.percent').textContent = percent + '%';
    // A finished download comes back without its size.
    var size = p ? (done ? p.total : p.size) : '';
    row.querySelector('.size').textContent = /^0\.00MB$/.test(size) ? '' : size;
    // The client's speed is a rate ("K/S"), or what keeps the download from going on.
    var note = p && !/K\/S$/.test(p.speed) ? p.speed : '';
    row.querySelector('.speed').textContent =
        done ? (installed ? '已安装' : '下载完成') : note ? note :
        d.status === 'normal' ? '已暂停' : p ? p.speed : '等待中';
    row.querySelector('.left').textContent =
        done || !p || d.status === 'normal' || p.left === '-' ? '' : '剩余约 ' + p.left;
    row.querySelector('.added').textContent = p ? '添加于 ' + p.added : '';
    var pause = row.querySelector('.pause'), resume = row.querySelector('.resume');
    pause.hidden = done || d.status === 'normal';
    resume.hidden = done || d.status !== 'normal';
    row.querySelector('.install').hidden = !done || installed;
    row.querySelector('.folder').hidden = !done;
    row.querySelector('.again').hidden = !done;
    watchDownloads();
  }
  // "Nothing running" shows only once the client said so and while every row is finished.
  var donePanelAsked = false;
  function countDownloads() {
    var rows = document.querySelectorAll('.download-row');
    var panel = byId('download-empty');
    if (panel) panel.hidden = rows.length > 0;
    var done = byId('download-done-panel');
    if (done) {
      var unfinished = Array.prototype.some.call(rows, function (row) {
        return !row.classList.contains('done');
      });
      done.hidden = !donePanelAsked || !rows.length || unfinished;
    }
    var count = byId('download-count');
    if (count) {
      var running = 0;
      Object.keys(state.downloads).forEach(function (k) {
        var d = state.downloads[k];
        if (downloadRow(k) && !d.done && d.status !== 'normal') running += 1;
      });
      count.textContent = rows.length ? rows.length + ' 个任务，' + running + ' 个下载中' : '';
    }
  }
  function watchDownloads() {
    countDownloads();
    if (P.page !== 'download' || (P.test && !P.poll)) return;
    var busy = Object.keys(state.downloads).some(function (k) {
      var d = state.downloads[k], p = state.progress[k];
      return downloadRow(k) && !d.done && d.status !== 'normal' && !(p && p.percent >= 100);
    });
    if (busy && !polling) {
      polling = setInterval(function () { portal.command('client://download-update/'); }, 1000);
    } else if (!busy && polling) {
      clearInterval(polling);
      polling = null;
    }
  }
  // The page asks before a delete, with the whole question; the client deletes when told.
  function askDelete(key, yes) {
    var box = byId('delete-question');
    if (!box) { yes(); return; }
    var d = state.downloads[key] || {};
    byId('delete-question-text').textContent = d.done
        ? '确定要从下载列表中删除“' + portal.name(key) + '”吗？'
        : '确定要删除该下载任务吗？已下载的文件将被删除。';
    var answer = function (ok) {
      box.hidden = true;
      byId('delete-yes').onclick = byId('delete-no').onclick = null;
      if (ok) yes();
    };
    byId('delete-yes').onclick = function () { answer(true); };
    byId('delete-no').onclick = function () { answer(false); };
    box.hidden = false;
    byId('delete-no').focus();
  }
  // After an install starts, the page asks its own server which games are installed until
  // that one is (the service tells the portal when it installs a game).
  var installWatch = null;
  function watchInstall(key) {
    if (P.test && !P.poll) return;
    var tries = 0;
    clearInterval(installWatch);
    installWatch = setInterval(function () {
      if (++tries > 60) { clearInterval(installWatch); return; }
      fetch('/user/game/installed.do').then(function (r) { return r.json(); })
        .then(function (reply) {
          var list = (reply.data && reply.data.installed) || [];
          list.forEach(function (id) { state.installed[id] = true; });
          if (list.indexOf(key) < 0) return;
          clearInterval(installWatch);
          drawLibraryState(key);
          drawDownload(key);
        })
        .catch(function () {});
    }, 2000);
  }
  portal.downloadAction = function (word, key) {
    if (word === 'delete') {
      askDelete(key, function () {
        portal.command('client://download-action/delete-' + key);
      });
      return;
    }
    portal.command('client://download-action/' + word + '-' + key);
    var d = state.downloads[key];
    if (d && word === 'pause') d.status = 'normal';
    if (d && word === 'start') d.status = 'downloading';
    drawDownload(key);
  };
  window.AddGame = function (key, done) {
    var list = byId('download-list'), template = byId('download-template');
    if (!list || !template) return;
    var d = state.downloads[key] = state.downloads[key] || {};
    d.done = String(done) === '1';
    if (d.done) d.status = '';
    var row = downloadRow(key);
    if (!row) {
      row = template.content.firstElementChild.cloneNode(true);
      row.dataset.game = key;
      row.querySelector('.cover').src = portal.cover(key);
      row.querySelector('.name').textContent = portal.name(key);
      var buttons = {pause: function () { portal.downloadAction('pause', key); },
                     resume: function () { portal.downloadAction('start', key); },
                     remove: function () { portal.downloadAction('delete', key); },
                     install: function () {
                       portal.command('client://install-game/' + key);
                       watchInstall(key);
                     },
                     folder: function () { portal.command('client://open-download-dir/' + key); },
                     again: function () { portal.redownload(key); }};
      Object.keys(buttons).forEach(function (name) {
        var b = row.querySelector('.' + name);
        b.id = name + '-' + key;
        b.addEventListener('click', buttons[name]);
      });
      list.appendChild(row);
    }
    drawDownload(key);
  };
  window.DeleteGame = function (key) {
    var row = downloadRow(key);
    if (row) row.remove();
    delete state.downloads[key];
    watchDownloads();
  };
  // 'normal' and 'downloading': a download's paused or running state.
  window.SwitchGameStatus = function (key, status) {
    var d = state.downloads[key] = state.downloads[key] || {};
    d.status = String(status);
    drawDownload(key);
  };
  window.ShowPanel = function (name) {
    if (name === 'done') {
      donePanelAsked = true;
      countDownloads();
      return;
    }
    var panel = byId('download-' + name + '-panel');
    if (panel) panel.hidden = false;
  };

  // ---- the library page
  window.AddLocalGame = function (alias, icon, uuid) {
    var list = byId('local-games'), template = byId('local-template');
    if (!list || !template) return;
    if (list.querySelector('[data-game="' + CSS.escape(uuid) + '"]')) return;
    var item = template.content.firstElementChild.cloneNode(true);
    item.dataset.game = uuid;
    item.querySelector('img').src = icon;
    var name = item.querySelector('.name');
    name.textContent = alias;
    name.id = 'local-' + uuid;
    name.addEventListener('click', function (ev) {
      ev.preventDefault();
      state.localGame = uuid;
      portal.command('client://show-game/' + uuid);
    });
    var start = item.querySelector('.start');
    start.id = 'start-' + uuid;
    start.addEventListener('click', function () {
      state.localGame = uuid;
      portal.command('client://start-game/' + uuid);
    });
    list.appendChild(item);
    var empty = byId('local-empty');
    if (empty) empty.hidden = true;
  };

  // ---- the message page
  var typeNames = {news: '新闻', recommend: '推荐', activity: '活动', system: '系统'};
  window.AddMessage = function (id, type, time, title, content, url) {
    var list = byId('message-list'), template = byId('message-template');
    if (!list || !template) return;
    if (list.querySelector('[data-id="' + CSS.escape(String(id)) + '"]')) return;
    var item = template.content.firstElementChild.cloneNode(true);
    item.dataset.id = id;
    item.querySelector('.type').textContent = typeNames[type] || type || '消息';
    item.querySelector('.time').textContent = time;
    var heading = item.querySelector('.title');
    heading.textContent = title;
    if (/^https?:\/\//.test(url)) {
      heading.href = url;
    } else {
      heading.removeAttribute('href');
    }
    item.querySelector('.content').textContent = content;
    var remove = item.querySelector('.remove');
    remove.id = 'delete-message-' + id;
    remove.addEventListener('click', function () {
      portal.command('client://delete-message/' + id);
      item.remove();
      byId('message-empty').hidden = list.children.length > 0;
    });
    // Newest first.
    var after = null;
    Array.prototype.some.call(list.children, function (other) {
      if (other.querySelector('.time').textContent < String(time)) { after = other; return true; }
      return false;
    });
    list.insertBefore(item, after);
    byId('message-empty').hidden = true;
  };

  // ---- the registration window
  window.setSource = function (source) {
    var e = byId('source');
    if (e) e.value = source;
  };
  window.setDevice = function (device) {
    var e = byId('device');
    if (e) e.value = device;
  };

  // ---- the frame's check-in button and the coupon menu's activate button
  // The portal keeps the experience; the client's level bar shows it with its next ping.
  window.Attend = {show: function () {
    fetch('/user/attend', {method: 'POST'}).then(function (r) { return r.json(); })
      .then(function (reply) {
        if (reply.code === 401) { portal.toast('请先登录，登录后即可签到'); return; }
        var d = reply.data || {};
        portal.toast(d.added > 0 ? '签到成功，经验 +' + d.added + '（' + d.experience + '/' +
                                        d.next + '）'
                                  : '今天已经签到过了，明天再来吧');
      })
      .catch(function () { portal.toast('签到失败，请稍后再试'); });
  }};
  window.$ = function (selector) {
    var found = Array.prototype.slice.call(document.querySelectorAll(selector));
    return {length: found.length,
            click: function () { found.forEach(function (e) { e.click(); }); return this; }};
  };
  portal.activateCoupon = function () {
    if (window.__report) window.__report('activate-click', []);
    var form = byId('coupon-form');
    if (form) { form.hidden = false; form.querySelector('input').focus(); }
  };

  // ---- after load: what a site sends the client when a page opens
  onReady(function () {
    document.querySelectorAll('[data-download]').forEach(function (e) {
      e.addEventListener('click', function (ev) {
        ev.preventDefault();
        portal.download(e.getAttribute('data-download'));
      });
    });
    document.querySelectorAll('[data-command]').forEach(function (e) {
      e.addEventListener('click', function (ev) {
        ev.preventDefault();
        portal.command(e.getAttribute('data-command'));
      });
    });
    var button = byId('game-button');
    if (button) {
      button.addEventListener('click', portal.gameButtonClick);
      drawGameButton();
    }
    countDownloads();
  });
  window.addEventListener('load', function () {
    if (P.test) return;
    (P.onLoad || []).forEach(function (url, i) {
      setTimeout(function () { portal.command(url); }, 50 * i);
    });
  });
})();
