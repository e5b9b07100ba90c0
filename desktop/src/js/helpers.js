/* Poll period, unit, plural and message tables and the formatting helpers
 * every view uses. Plain ES5: the page runs in QtWebKit 5.212. */

var delayAskTalvorn = 751;

var speedArray = [" ГБ/с o_O", " МБ/с", " КБ/с", " байт/с"];
var downloadArray = [" ГБ", " МБ", " КБ", " байт"];
var usersPluralArray = [" пользователя", " пользователей", " пользователей"];
var usersPluralArray1 = [" пользователь", " пользователя", " пользователей"];
var timeArray = ["осталось ", " меньше минуты", "оставшееся время неизвестно"];
var DaysArray = [" день", " дня ", " дней "];
var HoursArray = [" час ", " часа ", " часов "];
var MinutsArray = [" минута", " минуты ", " минут "];
var HubModeArray = { passive: "пассивный", active: "активный" };
var size_dictionary = { bite: 1, kbite: 1024, mbite: 1048576, gbite: 1073741824 };

var errorArray = {
    errorTalvorn: "Подключение к файлообменной сети",
    errorHub: "Подключение к файлообменной сети",
    TCPPort: "Значение порта для скачивания (TCP) должно быть целым положительным числом в диапазоне от 0 до 65535",
    UDPPort: "Значение порта для поиска (UDP) должно быть целым положительным числом в диапазоне от 0 до 65535",
    DownloadSlots: "Количество слотов на скачивание должно быть целым положительным числом",
    UploadSlots: "Количество слотов на раздачу должно быть целым положительным числом",
    DownloadSpeedLimit: "Максимальная скорость загрузки должна быть целым положительным числом",
    UploadSpeedLimit: "Максимальная скорость раздачи должна быть целым положительным числом",
    errorGlobalSettings: "Не удалось применить настройки"
};

/* A byte count (or bytes per second) with its unit. The thresholds are
 * decimal and the divisors powers of 1024, so 1000 bytes read 0.97 KB. */
function checkBit(n, units) {
    n = Math.floor(Number(n));
    if (n >= 1000000000)
        return Math.floor(100 * n / 1073741824) / 100 + units[0];
    if (n >= 1000000)
        return Math.floor(100 * n / 1048576) / 100 + units[1];
    if (n >= 1000)
        return Math.floor(100 * n / 1024) / 100 + units[2];
    return n + units[3];
}

/* The Russian plural form of three for a number. */
function pluralize(n, forms) {
    var lastDigit = n % 10, lastTwo = n % 100;
    if (lastDigit === 1 && lastTwo !== 11)
        return forms[0];
    if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 10 || lastTwo >= 20))
        return forms[1];
    return forms[2];
}

/* "осталось ..." for a download item (size, downloaded, speed). */
function countTimeRemain(item, texts) {
    var speed = Number(item.speed);
    if (!(speed > 0))
        return texts[2];
    var s = Math.floor((Number(item.size) - Number(item.downloaded)) / speed);
    if (s < 60)
        return texts[0] + texts[1];
    if (s < 3600) {
        var minutes = Math.floor(s / 60);
        return texts[0] + minutes + pluralize(minutes, MinutsArray);
    }
    if (s < 86400) {
        var m = Math.floor(s / 60), hours = Math.floor(m / 60);
        return texts[0] + hours + pluralize(hours, HoursArray) + (m % 60) + pluralize(m % 60, MinutsArray);
    }
    var h = Math.floor(s / 3600), days = Math.floor(h / 24);
    return texts[0] + days + pluralize(days, DaysArray) + (h % 24) + pluralize(h % 24, HoursArray);
}

/* The query of a URL or magnet link as a map; a repeated key collects its
 * values in an array. Each value is decoded on its own, so one bad "%"
 * escape drops only that value's link (the caller sees `null`). */
function get_args(link) {
    var args = {};
    var text = String(link);
    var start = text.indexOf("?");
    if (start < 0)
        return args;
    var end = text.lastIndexOf("#");
    var query = end > 0 && end > start ? text.substring(start + 1, end) : text.substring(start + 1);
    if (query === "")
        return args;
    var parts = query.split("&");
    for (var i = 0; i < parts.length; i++) {
        var pair = parts[i].split("=");
        var key = pair[0];
        var value;
        try {
            value = decodeURIComponent(pair.length > 1 ? pair[1] : "");
        } catch (e) {
            return null;
        }
        if (!Object.prototype.hasOwnProperty.call(args, key))
            args[key] = value;
        else if (Object.prototype.toString.call(args[key]) === "[object Array]")
            args[key].push(value);
        else
            args[key] = [args[key], value];
    }
    return args;
}

function getLogDate() {
    var d = new Date();
    return [d.getFullYear(), d.getMonth() + 1, d.getDate()].join("-") + " " +
        [d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds()].join(":");
}

function getDayTime() {
    var hour = new Date().getHours();
    if (hour <= 6)
        return "night";
    if (hour <= 12)
        return "morning";
    if (hour <= 18)
        return "day";
    return "evening";
}

var TOKEN_MARK = "***";

/* A text for the console with the engine's access token replaced by a
 * mark: the value of every "auth_token=" in it, and the token itself
 * wherever else it stands. The log box is open to anyone at the screen
 * (and to standard error), and the token opens the whole engine. */
function withoutToken(text) {
    var safe = String(text).replace(/(auth_token=)[^&#"'\s]*/g, "$1" + TOKEN_MARK);
    if (typeof auth_token === "string" && auth_token.length >= 8)
        safe = safe.split(auth_token).join(TOKEN_MARK);
    return safe;
}

/* Console lines in the three forms the shell's log box shows; every page
 * line that can hold a request goes through one of them. */
function logError(text) {
    console.log("[**ERROR**] #" + getLogDate() + "# " + withoutToken(text));
}
function logInfo(text) {
    console.log("[**INFO***] #" + getLogDate() + "# " + withoutToken(text));
}
function logSuccess(text) {
    console.log("[*SUCCESS*] #" + getLogDate() + "# " + withoutToken(text));
}

/* A TTH urn as the engine takes it: the prefix and 39 base32 characters. */
function isTTHUrn(text) {
    return typeof text === "string" && /^urn:tree:tiger:[A-Z2-7]{39}$/.test(text);
}

/* A size as the engine takes it: decimal digits only. */
function isSizeText(text) {
    return typeof text === "string" && /^[0-9]+$/.test(text);
}

/* A name from the network or the disk as the user is to read it: without
 * the bidirectional controls U+061C, U+200E, U+200F, U+202A-U+202E and
 * U+2066-U+2069, which would show it in another order than it has, and so
 * with another extension: a right-to-left override makes
 * "holiday_photo\u202Egpj.exe" read "holiday_photoexe.jpg". The engine
 * drops them too, but the page does not count on it: search results are
 * other users' texts. */
var BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

function withoutBidiControls(text) {
    return String(text).replace(BIDI_CONTROLS, "");
}

/* Two paths the same when one trailing separator is ignored on each. */
function stripTrailingSeparator(path) {
    var last = path.charAt(path.length - 1);
    return last === "/" || last === "\\" ? path.substring(0, path.length - 1) : path;
}

/* `child` lies inside `parent` (or is it): compared on a separator boundary,
 * so "/a" does not contain "/ab". */
function pathContains(parent, child) {
    var p = stripTrailingSeparator(parent), c = stripTrailingSeparator(child);
    if (c === p)
        return true;
    if (c.indexOf(p) !== 0)
        return false;
    var next = c.charAt(p.length);
    return next === "/" || next === "\\" || p === "";
}

if (!Array.prototype.in_array) {
    /* The index of the first element equal to the value, undefined if none.
     * Not enumerable, so for-in over arrays stays clean. */
    var defineInArray = function (value) {
        for (var i = 0; i < this.length; i++)
            if (this[i] === value)
                return i;
        return undefined;
    };
    if (Object.defineProperty)
        Object.defineProperty(Array.prototype, "in_array", { value: defineInArray, writable: true, configurable: true });
    else
        Array.prototype.in_array = defineInArray;
}
