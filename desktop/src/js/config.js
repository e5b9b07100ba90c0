/* Where the page's outside services live: the advertising network, the
 * registry that names the presence service, and the page's site number at
 * the network. The defaults are names that never resolve (".invalid"); an
 * installation or a test that has the services points these at them. Values
 * already set on `window.velmoServices` before this script runs are kept. */

var velmoServices = (function (given) {
    var services = {
        adNetwork: "http://ads.velmo.invalid",
        registry: "http://registry.velmo.invalid",
        siteId: "7301"
    };
    for (var key in services)
        if (services.hasOwnProperty(key) && given && typeof given[key] === "string" && given[key] !== "")
            services[key] = given[key];
    return services;
})(window.velmoServices);
