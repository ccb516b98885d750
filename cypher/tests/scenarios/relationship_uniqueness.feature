Feature: The relationships of one MATCH are pairwise different, across all its parts

  Scenario: Two unconnected parts never take the same relationship
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {n: 1}]->(), ()-[:T {n: 2}]->()
      """
    When executing query:
      """
      MATCH (a)-[r]->(b), (c)-[s]->(d) RETURN r.n AS r, s.n AS s
      """
    Then the result should be, in any order:
      | r | s |
      | 1 | 2 |
      | 2 | 1 |

  Scenario: Undirected parts over one relationship match nothing
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T]->()
      """
    When executing query:
      """
      MATCH (a)-[r]-(b), (c)-[s]-(d) RETURN r, s
      """
    Then the result should be empty

  Scenario: Three parts take three different relationships
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {n: 1}]->(), ()-[:T {n: 2}]->(), ()-[:T {n: 3}]->()
      """
    When executing query:
      """
      MATCH (a)-[r]->(b), (c)-[s]->(d), (e)-[t]->(f) RETURN r.n AS r, s.n AS s, t.n AS t
      """
    Then the result should be, in any order:
      | r | s | t |
      | 1 | 2 | 3 |
      | 1 | 3 | 2 |
      | 2 | 1 | 3 |
      | 2 | 3 | 1 |
      | 3 | 1 | 2 |
      | 3 | 2 | 1 |

  Scenario: A variable-length relationship of one part avoids the relationships of another
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {n: 1}]->()-[:T {n: 2}]->()
      """
    When executing query:
      """
      MATCH (a)-[r]->(b), (c)-[s*1..2]->(d) RETURN r.n AS r, [x IN s | x.n] AS s
      """
    Then the result should be, in any order:
      | r | s   |
      | 1 | [2] |
      | 2 | [1] |

  Scenario: Two variable-length relationships in different parts share no relationship
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {n: 1}]->()-[:T {n: 2}]->()
      """
    When executing query:
      """
      MATCH (a)-[r*]->(b), (c)-[s*]->(d) RETURN [x IN r | x.n] AS r, [x IN s | x.n] AS s
      """
    Then the result should be, in any order:
      | r   | s   |
      | [1] | [2] |
      | [2] | [1] |

  Scenario: A part joined through a shared node does not walk back over the other part's relationship
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {n: 1}]->()-[:T {n: 2}]->()
      """
    When executing query:
      """
      MATCH (a)-[r]->(b), (b)-[s]-(c) RETURN r.n AS r, s.n AS s
      """
    Then the result should be, in any order:
      | r | s |
      | 1 | 2 |

  Scenario: A part after a product avoids the relationships of both sides
    Given an empty graph
    And having executed:
      """
      CREATE (x)-[:T {n: 1}]->(x), ()-[:T {n: 2}]->(y), (y)-[:T {n: 3}]->()
      """
    When executing query:
      """
      MATCH (a)-[r]->(a), (c)-[s]->(d), (d)-[t]-(e) RETURN r.n AS r, s.n AS s, t.n AS t
      """
    Then the result should be, in any order:
      | r | s | t |
      | 1 | 2 | 3 |

  Scenario: Parts joined by an equality keep their relationships apart
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {n: 1}]->(y)-[:T {n: 2}]->(), (y)-[:T {n: 3}]->(y)
      """
    When executing query:
      """
      MATCH (a)-[r]->(b), (c)-[s]->(d) WHERE b = c RETURN r.n AS r, s.n AS s
      """
    Then the result should be, in any order:
      | r | s |
      | 1 | 2 |
      | 1 | 3 |
      | 3 | 2 |

  Scenario: The same relationship pattern written twice takes two relationships
    Given an empty graph
    And having executed:
      """
      CREATE (x)-[:T {n: 1}]->(y), (x)-[:T {n: 2}]->(y)
      """
    When executing query:
      """
      MATCH (a)-[r:T]->(b), (a)-[s:T]->(b) RETURN r.n AS r, s.n AS s
      """
    Then the result should be, in any order:
      | r | s |
      | 1 | 2 |
      | 2 | 1 |

  Scenario: Anonymous relationships written twice are counted once per pair
    Given an empty graph
    And having executed:
      """
      CREATE (x)-[:T]->(y), (x)-[:T]->(y)
      """
    When executing query:
      """
      MATCH ()-[:T]->(), ()-[:T]->() WITH count(*) AS product
      MATCH (a)-->(), (a)-->() RETURN product, count(*) AS shared
      """
    Then the result should be, in any order:
      | product | shared |
      | 2       | 2      |

  Scenario: A relationship bound by an earlier clause is one of the pattern's relationships
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {n: 1}]->(), ()-[:T {n: 2}]->()
      """
    When executing query:
      """
      MATCH ()-[r]->() WITH r MATCH ()-[r]->(), ()-[s]->() RETURN r.n AS r, s.n AS s
      """
    Then the result should be, in any order:
      | r | s |
      | 1 | 2 |
      | 2 | 1 |

  Scenario: An optional pattern keeps its own parts apart and falls back to nulls
    Given an empty graph
    And having executed:
      """
      CREATE (:X)-[:T {n: 1}]->()
      """
    When executing query:
      """
      MATCH (x:X) OPTIONAL MATCH (x)-[r]->(b), (x)-[s]->(c) RETURN r.n AS r, s.n AS s
      """
    Then the result should be, in any order:
      | r    | s    |
      | null | null |

  Scenario: An optional pattern may take a relationship of the MATCH before it
    Given an empty graph
    And having executed:
      """
      CREATE (:X)-[:T {n: 1}]->()
      """
    When executing query:
      """
      MATCH (x:X)-[q]->() OPTIONAL MATCH (x)-[r]->(b) RETURN q.n AS q, r.n AS r
      """
    Then the result should be, in any order:
      | q | r |
      | 1 | 1 |

  Scenario: Two MATCH clauses do not constrain each other
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {n: 1}]->(), ()-[:T {n: 2}]->()
      """
    When executing query:
      """
      MATCH (a)-[r]->(b) MATCH (c)-[s]->(d) RETURN r.n AS r, s.n AS s
      """
    Then the result should be, in any order:
      | r | s |
      | 1 | 1 |
      | 1 | 2 |
      | 2 | 1 |
      | 2 | 2 |

  Scenario: Subqueries keep the parts of their MATCH apart
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T]->(y)-[:T]->(), (y)-[:T]->(y)
      """
    When executing query:
      """
      RETURN COUNT { MATCH (a)-[r]->(b), (c)-[s]->(d) } AS two,
             COUNT { MATCH ()-[r]->(), ()-[s]->(), ()-[t]->() } AS three,
             COUNT { MATCH (a)-[r]->(b), (b)-[s]-(c) } AS shared,
             COUNT { MATCH (a)-[r]->(b), (c)-[s*1..2]->(d) } AS var_length,
             EXISTS { MATCH (a)-[r]->(a), (b)-[s]->(b) } AS two_loops
      """
    Then the result should be, in any order:
      | two | three | shared | var_length | two_loops |
      | 6   | 6     | 4      | 9          | false     |
