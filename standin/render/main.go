// sablewirectl's own helper for the K3s development stand-in: renders the containerd configuration
// template with Go's text/template over the data K3s v1.23 gives its template, and applies the
// repository rewrites of registries.yaml with Go's regular expressions, so both behave exactly as
// they do inside K3s. Standard library only: it is built offline with GO111MODULE=off.
//
//	k3s-render template TEMPLATE OUTPUT   data (JSON) on standard input; OUTPUT written whole, 0600
//	k3s-render rewrite                   {"registry": {...}, "host": H, "repository": R} on standard input;
//	                                     prints the rewritten repository path
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"text/template"
)

// The registry records as K3s reads registries.yaml: Go field names for templates, the file's
// keys for decoding.
type Registry struct {
	Mirrors map[string]Mirror         `json:"mirrors"`
	Configs map[string]RegistryConfig `json:"configs"`
}

type Mirror struct {
	Endpoints []string          `json:"endpoint"`
	Rewrites  map[string]string `json:"rewrite"`
}

type RegistryConfig struct {
	Auth *AuthConfig `json:"auth"`
	TLS  *TLSConfig  `json:"tls"`
}

type AuthConfig struct {
	Username      string `json:"username"`
	Password      string `json:"password"`
	Auth          string `json:"auth"`
	IdentityToken string `json:"identitytoken"`
}

type TLSConfig struct {
	CAFile             string `json:"ca_file"`
	CertFile           string `json:"cert_file"`
	KeyFile            string `json:"key_file"`
	InsecureSkipVerify bool   `json:"insecure_skip_verify"`
}

// The node configuration fields a containerd template of K3s v1.23 can reach; the stand-in fills
// what it knows and leaves the rest at their zero values.
type Containerd struct {
	Address  string
	Log      string
	Root     string
	State    string
	Config   string
	Opt      string
	Template string
	SELinux  bool
}

type Agent struct {
	NodeName              string
	NodeIP                string
	NodeExternalIP        string
	ClusterDomain         string
	ResolvConf            string
	RootDir               string
	RuntimeSocket         string
	ImageServiceSocket    string
	ListenAddress         string
	CNIBinDir             string
	CNIConfDir            string
	PauseImage            string
	Snapshotter           string
	Systemd               bool
	CNIPlugin             bool
	SystemDefaultRegistry string
	Rootless              bool
	ProtectKernelDefaults bool
	DisableCCM            bool
	DisableNPC            bool
	EnableIPv4            bool
	EnableIPv6            bool
	ExtraKubeletArgs      []string
	ExtraKubeProxyArgs    []string
	NodeLabels            []string
	NodeTaints            []string
	AirgapExtraRegistry   []string
}

type Node struct {
	Docker                   bool
	ContainerRuntimeEndpoint string
	NoFlannel                bool
	SELinux                  bool
	FlannelBackend           string
	Containerd               Containerd
	Images                   string
	AgentConfig              Agent
	ServerHTTPSPort          int
}

type ContainerdRuntimeConfig struct {
	RuntimeType string
	BinaryName  string
}

type ContainerdConfig struct {
	NodeConfig            *Node
	DisableCgroup         bool
	SystemdCgroup         bool
	IsRunningInUserNS     bool
	PrivateRegistryConfig *Registry
	ExtraRuntimes         map[string]ContainerdRuntimeConfig
}

func renderTemplate(templatePath, outputPath string, in io.Reader) error {
	var data ContainerdConfig
	// Unknown keys are ignored, as K3s ignores registries.yaml keys it does not know.
	if err := json.NewDecoder(in).Decode(&data); err != nil {
		return fmt.Errorf("reading template data: %w", err)
	}
	text, err := os.ReadFile(templatePath)
	if err != nil {
		return err
	}
	// A template naming a field the data lacks fails here as it would inside K3s.
	tmpl, err := template.New(filepath.Base(templatePath)).Parse(string(text))
	if err != nil {
		return err
	}
	var out bytes.Buffer
	if err := tmpl.Execute(&out, &data); err != nil {
		return err
	}
	return writeWhole(outputPath, out.Bytes())
}

func writeWhole(path string, data []byte) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), "."+filepath.Base(path)+".*")
	if err != nil {
		return err
	}
	defer os.Remove(tmp.Name())
	if _, err := tmp.Write(data); err != nil {
		tmp.Close()
		return err
	}
	if err := tmp.Chmod(0600); err != nil {
		tmp.Close()
		return err
	}
	if err := tmp.Sync(); err != nil {
		tmp.Close()
		return err
	}
	if err := tmp.Close(); err != nil {
		return err
	}
	return os.Rename(tmp.Name(), path)
}

type rewriteRequest struct {
	Registry   Registry `json:"registry"`
	Host       string   `json:"host"`
	Repository string   `json:"repository"`
}

// The rewrites of the first mirror entry that has any: the host itself, "docker.io" for Docker Hub's
// other name, then the catch-all "*". The first rule that changes the path wins; K3s walks its rules
// in map order, which is random, so here they are walked sorted to give one answer.
func rewriteRepository(req rewriteRequest) (string, error) {
	keys := []string{req.Host}
	if req.Host == "index.docker.io" || req.Host == "docker.io" {
		keys = []string{"index.docker.io", "docker.io"}
	}
	keys = append(keys, "*")
	for _, key := range keys {
		m, ok := req.Registry.Mirrors[key]
		if !ok || len(m.Rewrites) == 0 {
			continue
		}
		patterns := make([]string, 0, len(m.Rewrites))
		for p := range m.Rewrites {
			patterns = append(patterns, p)
		}
		sort.Strings(patterns)
		for _, p := range patterns {
			exp, err := regexp.Compile(p)
			if err != nil {
				fmt.Fprintf(os.Stderr, "ignoring rewrite %q for %s: %v\n", p, req.Host, err)
				continue
			}
			if out := exp.ReplaceAllString(req.Repository, m.Rewrites[p]); out != req.Repository {
				return out, nil
			}
		}
		break
	}
	return req.Repository, nil
}

func main() {
	var err error
	switch {
	case len(os.Args) == 4 && os.Args[1] == "template":
		err = renderTemplate(os.Args[2], os.Args[3], os.Stdin)
	case len(os.Args) == 2 && os.Args[1] == "rewrite":
		var req rewriteRequest
		if err = json.NewDecoder(os.Stdin).Decode(&req); err == nil {
			var out string
			if out, err = rewriteRepository(req); err == nil {
				fmt.Println(out)
			}
		}
	default:
		err = fmt.Errorf("usage: %s template TEMPLATE OUTPUT | rewrite", filepath.Base(os.Args[0]))
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
