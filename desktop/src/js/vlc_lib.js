/* Small pieces of the player popup: the volume slider, the time text and a
 * sibling look-up. Plain ES5 for QtWebKit 5.212; page script thread only. */

/* "hh:mm:ss" of the whole seconds in a count of milliseconds. */
function time2time(ms) {
    var seconds = Math.floor(Number(ms) / 1000);
    if (!(seconds > 0))
        seconds = 0;
    var parts = [Math.floor(seconds / 3600), Math.floor(seconds % 3600 / 60), seconds % 60];
    for (var i = 0; i < parts.length; i++)
        parts[i] = (parts[i] < 10 ? "0" : "") + parts[i];
    return parts.join(":");
}

/* The element just before `node` among its siblings (text between them is
 * skipped), or null. */
function previousSibling(node) {
    var sibling = node ? node.previousSibling : null;
    while (sibling && sibling.nodeType !== 1)
        sibling = sibling.previousSibling;
    return sibling;
}

/* A horizontal slider over `screen` (an element holding one child of class
 * "vlc_slider_line") for a value from 0 to 1 in steps of 0.01. The line's
 * width shows the value; 10 pixels at each end of the screen are not used,
 * so the ends are easy to hit. `onchange` gets the value when a drag ends,
 * `ondrag` when one starts. */
function cSlider(screen) {
    this.screen = screen;
    this.line = $(screen).children(".vlc_slider_line")[0];
    this.value = 0;
    this.dragging = false;
    this.onchange = null;
    this.ondrag = null;
    var slider = this;
    $(screen)
        .mousedown(function (event) { slider.dragStart(event); return false; })
        .mousemove(function (event) { if (slider.dragging) slider.setFromPointer(event); })
        .mouseup(function () { slider.dragEnd(); })
        .mouseleave(function () { slider.dragEnd(); });
}

cSlider.EDGE = 10;

cSlider.prototype.usableWidth = function () {
    return Math.max(0, $(this.screen).width() - 2 * cSlider.EDGE);
};

cSlider.prototype.set = function (value) {
    value = Number(value);
    if (!(value > 0))
        value = 0;
    if (value > 1)
        value = 1;
    this.value = Math.round(value * 100) / 100;
    this.line.style.width = Math.round(this.usableWidth() * this.value) + "px";
    return this.value;
};

cSlider.prototype.setFromPointer = function (event) {
    var x = event.pageX - $(this.screen).offset().left;
    var width = this.usableWidth();
    return this.set(width > 0 ? (x - cSlider.EDGE) / width : 0);
};

cSlider.prototype.dragStart = function (event) {
    this.dragging = true;
    if (this.ondrag)
        this.ondrag(this.value);
    this.setFromPointer(event);
};

cSlider.prototype.dragEnd = function () {
    if (!this.dragging)
        return;
    this.dragging = false;
    if (this.onchange)
        this.onchange(this.value);
};
