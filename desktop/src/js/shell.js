// The page shell: connects to the engine through the plug-in and shows its
// status; lists the magnet links the program hands over. ES5 only (QtWebKit).
(function () {
    'use strict';

    var POLL_MS = 751;
    var RETRY_MS = 5000;
    var engine = { address: undefined, token: '' };
    var statusInFlight = false;
    var firstStatusSeen = false;

    function byId(id) { return document.getElementById(id); }

    function setText(id, text) {
        var node = byId(id);
        while (node.firstChild) { node.removeChild(node.firstChild); }
        node.appendChild(document.createTextNode(text));
    }

    function time() {
        var d = new Date();
        function two(n) { return (n < 10 ? '0' : '') + n; }
        return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
    }

    function log(level, text) { console.log(level + ' #' + time() + '# ' + text); }

    function showMessage(text, isError) {
        var node = byId('message');
        node.className = isError ? 'error' : '';
        node.style.display = text ? '' : 'none';
        setText('message', text || '');
    }

    function humanBytes(value, units) {
        var n = parseFloat(value) || 0;
        var i = 0;
        while (n >= 1024 && i < units.length - 1) { n = n / 1024; i += 1; }
        return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + units[i];
    }

    var SIZE_UNITS = [' байт', ' КБ', ' МБ', ' ГБ'];
    var SPEED_UNITS = [' байт/с', ' КБ/с', ' МБ/с', ' ГБ/с'];
    var MODES = { passive: 'пассивный', active: 'активный' };

    // Magnet links from the command line, later starts and the desktop.
    function magnetListReceived(list) {
        for (var i = 0; i < list.length; i += 1) {
            var link = String(list[i]);
            if (link.indexOf('magnet:') !== 0) { continue; }
            var item = document.createElement('li');
            item.appendChild(document.createTextNode(link));
            byId('magnets').appendChild(item);
            log('[**INFO***]', 'magnet received: ' + link);
        }
    }

    function request(path, onDone) {
        var xhr = new XMLHttpRequest();
        var separator = path.indexOf('?') < 0 ? '?' : '&';
        xhr.open('GET', engine.address + path + separator + 'auth_token=' +
                 encodeURIComponent(engine.token), true);
        xhr.onreadystatechange = function () {
            if (xhr.readyState === 4) { onDone(xhr.status >= 200 && xhr.status < 300, xhr); }
        };
        xhr.send(null);
    }

    function childText(parent, name) {
        var nodes = parent.getElementsByTagName(name);
        return nodes.length ? nodes[0].textContent : '';
    }

    function showStatus(xml) {
        var status = xml && xml.getElementsByTagName('Status')[0];
        if (!status) { return false; }
        var hub = childText(status, 'HubConnection');
        setText('hub', hub === 'connected' ? 'подключен' : 'нет подключения');
        setText('mode', MODES[childText(status, 'HubMode')] || 'неизвестен');
        setText('dir', childText(status, 'DownloadDir'));
        setText('down', humanBytes(childText(status, 'DownloadSpeed'), SPEED_UNITS));
        setText('up', humanBytes(childText(status, 'UploadSpeed'), SPEED_UNITS));
        setText('share', humanBytes(childText(status, 'ShareSize'), SIZE_UNITS));
        showMessage(hub === 'connected' ? '' : 'Подключение к файлообменной сети', false);
        if (!firstStatusSeen) {
            firstStatusSeen = true;
            log('[*SUCCESS*]', 'engine status received: hub ' + hub + ', folder ' +
                childText(status, 'DownloadDir'));
        }
        return true;
    }

    function pollStatus() {
        if (engine.address === undefined || statusInFlight) { return; }
        statusInFlight = true;
        request('status', function (ok, xhr) {
            statusInFlight = false;
            if (!ok || !showStatus(xhr.responseXML)) {
                showMessage('Подключение к файлообменной сети', true);
            }
        });
    }

    function schedulePoll() {
        setTimeout(function () { pollStatus(); schedulePoll(); }, POLL_MS);
    }

    // The first start points the engine's download folder at the plug-in's default.
    function setDefaultDir(plugin) {
        if (window.localStorage.getItem('first_start')) { return; }
        var dir = String(plugin.getDefaultDownloadDir());
        request('settings/set?name=DownloadDirectory&value=' + encodeURIComponent(dir),
                function () {
                    window.localStorage.setItem('first_start', '1');
                    log('[**INFO***]', 'first start: download folder set');
                });
    }

    function connectEngine() {
        var plugin = byId('velmo3');
        if (!plugin || !plugin.getTalvornInfo) {
            showMessage('Модуль Velmo не найден', true);
            log('[**ERROR**]', 'plugin not found');
            setTimeout(connectEngine, RETRY_MS);
            return;
        }
        plugin.getTalvornInfo(function (info) {
            if (!info || info.error || !info.address) {
                engine.address = undefined;
                log('[**ERROR**]', 'engine error: ' + (info && info.error));
                setTimeout(connectEngine, RETRY_MS);
                return;
            }
            engine.address = String(info.address);
            engine.token = String(info.auth_token);
            log('[**INFO***]', 'engine at ' + engine.address + ', plug-in ' + plugin.version());
            setDefaultDir(plugin);
            pollStatus();
        });
    }

    document.addEventListener('DOMContentLoaded', function () {
        if (window.VelmoBrowser) {
            window.VelmoBrowser.onMagnetListReceived.connect(magnetListReceived);
        }
        connectEngine();
        schedulePoll();
    }, false);
}());
